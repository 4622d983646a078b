#include "irc/testing/inspircd.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace irc::testing {

namespace {

// Every IRCv3 module of this installation except the STS one, which refuses
// to load without a policy and would send clients from plain text to TLS.
std::vector<std::string> ircv3Modules(const std::string& moduleDir) {
  std::vector<std::string> mods;
  if (DIR* d = ::opendir(moduleDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("m_ircv3", 0) != 0 || n.size() < 3 || n.substr(n.size() - 3) != ".so") continue;
      n = n.substr(2, n.size() - 5);
      if (n != "ircv3_sts") mods.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(mods.begin(), mods.end());
  if (mods.empty()) mods.push_back("ircv3");
  return mods;
}

}  // namespace

InspIRCd::InspIRCd(InspIRCdOptions o)
    : TestServer("inspircd", o), inspOpts(std::move(o)), configFile(dir + "/inspircd.conf") {
  logFiles.push_back(dir + "/ircd.log");
  launch();
}

void InspIRCd::writeConfig() {
  std::ofstream c(configFile);
  // Every path is absolute: the MOTD and include files are read before the
  // <path> settings take effect.
  c << "<path configdir=\"" << dir << "\" datadir=\"" << dir << "\" logdir=\"" << dir << "\" moduledir=\""
    << inspOpts.ModuleDir << "\">\n"
    << "<server name=\"" << opts.ServerName << "\" description=\"Test server\" network=\"" << opts.Network << "\">\n"
    << "<admin name=\"Test\" nick=\"test\" email=\"test@localhost\">\n"
    << "<bind address=\"127.0.0.1\" port=\"" << port << "\" type=\"clients\">\n";
  if (opts.Tls) {
    c << "<module name=\"ssl_gnutls\">\n"
      << "<sslprofile name=\"test\" provider=\"gnutls\" certfile=\"" << certs.CertFile << "\" keyfile=\""
      << certs.KeyFile << "\" hash=\"sha256\" requestclientcert=\"no\">\n"
      << "<bind address=\"127.0.0.1\" port=\"" << tlsPort << "\" type=\"clients\" sslprofile=\"test\">\n";
  }
  // No DNS or ident look-ups, and limits that never throttle a test.
  c << "<connect name=\"main\" allow=\"*\" timeout=\"60\" pingfreq=\"" << opts.PingFreq
    << "\" hardsendq=\"16M\" softsendq=\"1M\" recvq=\"1M\" threshold=\"1000000\""
       " commandrate=\"1000000\" fakelag=\"no\" localmax=\"100000\" globalmax=\"100000\""
       " limit=\"100000\" maxchans=\"1000\" resolvehostnames=\"no\" useident=\"no\">\n"
    << "<dns server=\"127.0.0.1\" timeout=\"1\">\n"
    << (opts.Motd.empty() ? "" : "<files motd=\"" + dir + "/motd.txt\">\n") << "<pid file=\"" << dir
    << "/inspircd.pid\">\n"
    << "<log method=\"file\" type=\"* -USERINPUT -USEROUTPUT\" level=\"default\" target=\"" << logFiles.front()
    << "\">\n"
    << "<channels users=\"1000\" opers=\"1000\">\n"
    << "<class name=\"all\" commands=\"*\" privs=\"*\" usermodes=\"*\" chanmodes=\"*\">\n"
    << "<type name=\"Admin\" classes=\"all\">\n"
    << "<oper name=\"" << operName << "\" password=\"" << operPassword << "\" host=\"*@*\" type=\"Admin\">\n";
  std::vector<std::string> mods = {"cap"};
  for (auto& m : ircv3Modules(inspOpts.ModuleDir)) mods.push_back(m);
  for (const char* m : {"namesx", "uhnames", "chghost"}) mods.push_back(m);
  for (auto& m : inspOpts.ExtraModules) mods.push_back(m);
  for (auto& m : mods) c << "<module name=\"" << m << "\">\n";
  c << inspOpts.ExtraConfig << "\n";
  if (!c) throw std::runtime_error("writing " + configFile + " failed");
}

std::vector<std::string> InspIRCd::command() const {
  std::vector<std::string> argv = {inspOpts.Binary, "--config=" + configFile, "--nofork"};
  // Without it the server refuses to run as root and exits with status 8.
  if (::geteuid() == 0) argv.push_back("--runasroot");
  return argv;
}

bool InspIRCd::bindFailed(const std::string& output) const {
  return output.find("failed to bind") != std::string::npos;
}

}  // namespace irc::testing
