/*
 * Sets up and starts an ircd-hybrid process for tests on top of TestServer. The constructor checks
 * that the binary and its modules are there before it launches anything. The configuration and the
 * command line both point into the server's own directory, which keeps its files apart from those
 * of an installed server.
 */
#include "irc/testing/hybrid.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace irc::testing {

namespace {

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::string Hybrid::HybridRoot() {
  const char* env = std::getenv("IRC_HYBRID_ROOT");
  // An empty variable counts as unset.
  return env && *env ? env : "/var/cache/irc-test-servers/ircd-hybrid";
}

std::string Hybrid::Binary() {
  std::string unpacked = HybridRoot() + "/usr/sbin/ircd-hybrid";
  // The fallback path is returned unchecked; the constructor tests whether it can be executed.
  return executable(unpacked) ? unpacked : "/usr/sbin/ircd-hybrid";
}

// The base class is built first, so dir is already set when configFile is derived from it.
Hybrid::Hybrid(TestServerOptions o) : TestServer("hybrid", std::move(o)), configFile(dir + "/ircd.conf") {
  if (!executable(Binary()) || ::access((std::string(ModuleDir) + "/autoload").c_str(), R_OK) != 0)
    throw std::runtime_error("ircd-hybrid is not installed (no " + Binary() + " or no " + ModuleDir +
                             "): run scripts/setup.sh");
  // The first path is the one command() passes as -logfile.
  logFiles = {dir + "/ircd.log", dir + "/user.log"};
  // Called here and not in the base constructor, because virtual calls reach the overrides of this
  // class only once its own construction has begun.
  launch();
}

void Hybrid::writeConfig() {
  // Both stay empty without TLS, so the template's TLS places are filled with nothing.
  std::string files, listen;
  if (opts.Tls) {
    const std::string dh = dir + "/dhparams.pem";
    // The Diffie-Hellman parameters are copied from the source tree, which avoids generating them
    // on each start.
    WriteTextFile(dh, ReadTextFile(std::string(IRC_SOURCE_DIR) + "/testdata/servers/ffdhe2048.pem"));
    files = "\trsa_private_key_file = \"" + certs.KeyFile + "\";\n\ttls_certificate_file = \"" + certs.CertFile +
            "\";\n\ttls_dh_param_file = \"" + dh + "\";";
    listen = "\tflags = tls;\n\tport = " + std::to_string(tlsPort) + ";";
  }
  WriteTextFile(configFile, FillServerTemplate("hybrid.conf", {{"SERVER_NAME", opts.ServerName},
                                                               {"NETWORK", opts.Network},
                                                               {"PORT", std::to_string(port)},
                                                               {"DIR", dir},
                                                               {"PING_FREQ", std::to_string(opts.PingFreq)},
                                                               {"TLS_FILES", files},
                                                               {"TLS_LISTEN", listen},
                                                               {"OPER_NAME", operName},
                                                               {"OPER_PASSWORD", operPassword},
                                                               {"MODULE_DIR", ModuleDir}}));
}

std::vector<std::string> Hybrid::command() const {
  // Every file it would write at a built-in path goes into the directory.
  return {Binary(),     "-foreground",     "-configfile", configFile,        "-logfile",   dir + "/ircd.log",
          "-pidfile",   dir + "/ircd.pid", "-klinefile",  dir + "/kline.db", "-dlinefile", dir + "/dline.db",
          "-xlinefile", dir + "/xline.db", "-resvfile",   dir + "/resv.db"};
}

bool Hybrid::bindFailed(const std::string& output) const {
  // This is the system's text for EADDRINUSE, so other start-up errors don't count as a port
  // conflict.
  return output.find("Address already in use") != std::string::npos;
}

}  // namespace irc::testing
