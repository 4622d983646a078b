#pragma once

#include <string>
#include <vector>

#include "irc/testing/test_server.hpp"

namespace irc::testing {

// A throw-away ircd-hybrid 8 (see TestServer), configured from
// testdata/servers/hybrid.conf. Its Debian package conflicts with ngIRCd's,
// so scripts/setup.sh unpacks it under HybridRoot() and links the module
// directory the server looks for at its built-in path; an installed package
// is used when there is no unpacked copy. The server refuses to run as root.
class Hybrid : public TestServer {
 public:
  explicit Hybrid(TestServerOptions opts = {});

  // IRC_HYBRID_ROOT, or the directory scripts/setup.sh unpacks into.
  static std::string HybridRoot();
  static std::string Binary();
  // Where the server loads its modules from; it is built in.
  static constexpr const char* ModuleDir = "/usr/lib/ircd-hybrid/modules";

 private:
  void writeConfig() override;
  std::vector<std::string> command() const override;
  bool bindFailed(const std::string& output) const override;
  bool refusesRoot() const override { return true; }

  std::string configFile;
};

}  // namespace irc::testing
