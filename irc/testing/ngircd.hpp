#pragma once

#include <string>
#include <vector>

#include "irc/testing/test_server.hpp"

namespace irc::testing {

// A throw-away ngIRCd (see TestServer), configured from
// testdata/servers/ngircd.conf. It registers a client at once and offers
// only the multi-prefix capability; nicks are limited to its default of 9.
class NgIRCd : public TestServer {
 public:
  explicit NgIRCd(TestServerOptions opts = {});

  static constexpr const char* DefaultBinary = "/usr/sbin/ngircd";

 private:
  void writeConfig() override;
  std::vector<std::string> command() const override;
  bool bindFailed(const std::string& output) const override;
  bool refusesRoot() const override { return true; }

  std::string configFile;
};

}  // namespace irc::testing
