/*
 * Writes an ngIRCd configuration from two templates and supplies the command line that runs the
 * server. The server name, network, ports and operator account reach it through a file in dir,
 * whose path command() passes on. The output check tells a port that could not be bound from other
 * failures.
 */
#include "irc/testing/ngircd.hpp"

#include <string>

namespace irc::testing {

// launch() is called in this body rather than in the base constructor: a virtual call made while
// the base is being built would not reach the overrides below, and configFile would not be set
// yet.
NgIRCd::NgIRCd(TestServerOptions o) : TestServer("ngircd", std::move(o)), configFile(dir + "/ngircd.conf") { launch(); }

void NgIRCd::writeConfig() {
  // Stays empty without TLS, so the TLS slot of the main template is filled with nothing.
  std::string tls;
  if (opts.Tls) {
    // Without DH parameters it makes its own at every start, which is slow.
    const std::string dh = dir + "/dhparams.pem";
    WriteTextFile(dh, ReadTextFile(std::string(IRC_SOURCE_DIR) + "/testdata/servers/ffdhe2048.pem"));
    tls = FillServerTemplate("ngircd-tls.conf", {{"CERT_FILE", certs.CertFile},
                                                 {"KEY_FILE", certs.KeyFile},
                                                 {"DH_FILE", dh},
                                                 {"TLS_PORT", std::to_string(tlsPort)}});
  }
  WriteTextFile(configFile, FillServerTemplate("ngircd.conf", {{"SERVER_NAME", opts.ServerName},
                                                               {"NETWORK", opts.Network},
                                                               {"PORT", std::to_string(port)},
                                                               {"DIR", dir},
                                                               {"PING_FREQ", std::to_string(opts.PingFreq)},
                                                               {"TLS", tls},
                                                               {"OPER_NAME", operName},
                                                               {"OPER_PASSWORD", operPassword}}));
}

std::vector<std::string> NgIRCd::command() const {
  // --nodaemon keeps it in the foreground, logging to standard error.
  return {DefaultBinary, "--config", configFile, "--nodaemon"};
}

bool NgIRCd::bindFailed(const std::string& output) const {
  return output.find("Can't bind socket") != std::string::npos ||
         output.find("Address already in use") != std::string::npos;
}

}  // namespace irc::testing
