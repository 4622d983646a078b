#pragma once

#include <string>
#include <vector>

#include "irc/testing/test_server.hpp"

namespace irc::testing {

struct ZNCOptions : TestServerOptions {
  // The IRC server the bouncer's one network connects to ("host port").
  std::string Upstream;
  // The bouncer's user and network; clients log in with PASS user/network:password.
  std::string UserName = "tester";
  std::string NetworkName = "test";
  std::string Password = "secret";
  std::string Nick = "bouncer";
  // Channels the bouncer joins on the network.
  std::vector<std::string> Channels;
  std::string Binary = "/usr/bin/znc";
};

// A throw-away ZNC (see TestServer) with one user and one network, written
// as a fresh znc.conf: buffers kept after playback, no throttling.
class ZNC : public TestServer {
 public:
  explicit ZNC(ZNCOptions opts);

  // The PASS a client of the bouncer's user sends: user/network:password.
  std::string LoginPassword() const;

 private:
  void writeConfig() override;
  std::vector<std::string> command() const override;
  bool bindFailed(const std::string& output) const override;
  bool refusesRoot() const override { return true; }

  const ZNCOptions zncOpts;
};

}  // namespace irc::testing
