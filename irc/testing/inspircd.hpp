#pragma once

#include <string>
#include <vector>

#include "irc/testing/test_server.hpp"

namespace irc::testing {

struct InspIRCdOptions : TestServerOptions {
  // Further modules to load, by short name ("sasl", "monitor", ...).
  std::vector<std::string> ExtraModules;
  // Configuration text appended to the generated file as it is.
  std::string ExtraConfig;
  std::string Binary = "/usr/sbin/inspircd";
  std::string ModuleDir = "/usr/lib/inspircd/modules";
};

// A throw-away InspIRCd 3 (see TestServer) with every IRCv3 module of the
// installation but STS, and namesx, uhnames and chghost. Registration
// completes about a second after a client's last registration line: the
// server's housekeeping runs once a second, so tests should register their
// clients in parallel.
class InspIRCd : public TestServer {
 public:
  explicit InspIRCd(InspIRCdOptions opts = {});

 private:
  void writeConfig() override;
  std::vector<std::string> command() const override;
  bool bindFailed(const std::string& output) const override;

  const InspIRCdOptions inspOpts;
  std::string configFile;
};

}  // namespace irc::testing
