/*
 * Runs a ZNC bouncer on the TestServer machinery by supplying its configuration, command line and
 * bind-error check. The constructor creates the configs directory and calls launch, which calls
 * back into writeConfig, command and bindFailed, so zncOpts must be set by then.
 */
#include "irc/testing/znc.hpp"

#include <filesystem>
#include <sstream>

namespace irc::testing {

// The base is initialised first and takes a copy, which leaves o intact to be moved into zncOpts.
ZNC::ZNC(ZNCOptions o) : TestServer("znc", o), zncOpts(std::move(o)) {
  std::filesystem::create_directories(dir + "/configs");
  launch();
}

// The default options give "tester/test:secret".
std::string ZNC::LoginPassword() const { return zncOpts.UserName + "/" + zncOpts.NetworkName + ":" + zncOpts.Password; }

// Runs again for each launch attempt, since the port is part of the file.
void ZNC::writeConfig() {
  std::ostringstream c;
  c << "Version = 1.8.2\n"
    << "<Listener l>\n  Host = 127.0.0.1\n  Port = " << port
    << "\n  IPv4 = true\n  IPv6 = false\n  SSL = false\n  AllowIRC = true\n  AllowWeb = false\n</Listener>\n"
    << "ServerThrottle = 0\nAnonIPLimit = 1000\nConnectDelay = 0\n"
    << "<User " << zncOpts.UserName << ">\n"
    << "  Pass = plain#" << zncOpts.Password << "\n"
    << "  Admin = true\n  Nick = " << zncOpts.Nick << "\n  AltNick = " << zncOpts.Nick << "_\n"
    << "  Ident = " << zncOpts.UserName << "\n  RealName = Bouncer\n"
    << "  ChanBufferSize = 500\n  QueryBufferSize = 500\n"
    << "  AutoClearChanBuffer = false\n  AutoClearQueryBuffer = false\n  MultiClients = true\n"
    << "  <Network " << zncOpts.NetworkName << ">\n"
    << "    Server = " << zncOpts.Upstream << "\n"
    << "    FloodRate = 1000.00\n    FloodBurst = 1000\n    JoinDelay = 0\n";
  for (const auto& ch : zncOpts.Channels) c << "    <Chan " << ch << ">\n    </Chan>\n";
  c << "  </Network>\n</User>\n";
  WriteTextFile(dir + "/configs/znc.conf", c.str());
}

std::vector<std::string> ZNC::command() const {
  // In the foreground ZNC stays the very child that pid names; if it detached, waitReady would
  // take the first process's exit for a failed start.
  return {zncOpts.Binary, "--datadir=" + dir, "--foreground", "--no-color"};
}

bool ZNC::bindFailed(const std::string& output) const {
  return output.find("Unable to bind") != std::string::npos ||
         output.find("Address already in use") != std::string::npos;
}

}  // namespace irc::testing
