#pragma once

#include <chrono>
#include <memory>

#include "irc/testing/inspircd.hpp"
#include "irc/testing/raw_irc_client.hpp"

namespace irc::testing {

// Two InspIRCds on loopback, "a.irc.test" and "b.irc.test", that link with
// spanningtree: a netsplit is made by splitting their link (an operator on A
// sends SQUIT), a netjoin by linking them again (CONNECT). Both start
// unlinked; Link joins them. Each has the options given (server name aside).
class InspIRCdPair {
 public:
  explicit InspIRCdPair(InspIRCdOptions opts = {});
  ~InspIRCdPair();

  InspIRCd& A() { return *a; }
  InspIRCd& B() { return *b; }

  // Links B to A; false when A does not see B in time.
  bool Link(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Splits the link; false when A still sees B in time.
  bool Split(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Whether A lists B among its links now.
  bool Linked();

 private:
  std::unique_ptr<InspIRCd> a, b;
  std::unique_ptr<RawIrcClient> oper;  // an operator on A
};

}  // namespace irc::testing
