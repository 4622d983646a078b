/*
 * Calls MonitorSet directly and compares the lines, error texts and nick lists it hands back, so
 * no connection is needed. The tests follow a connection's life: nicks gathered before Start, the
 * set sent by Start, changes sent at once, then Disconnected and a new Start. Line packing, the
 * server's limit and a server without MONITOR have tests of their own.
 */
#include "irc/protocol/monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace irc::detail {
namespace {

using Lines = std::vector<std::string>;

TEST(MonitorSet, KeepsNicksUntilTheServerIsKnown) {
  MonitorSet m;
  // "x,y" is unusable because its comma would split it into two targets on the line.
  EXPECT_TRUE(m.Add({"alice", "bob", "Alice", "", "x,y"}).lines.empty());
  EXPECT_EQ(m.Nicks(), (Lines{"alice", "bob"})) << "repeats in another case and unusable nicks skipped";
  auto fx = m.Start(true, 0);
  EXPECT_EQ(fx.lines, (Lines{"MONITOR + alice,bob"}));
  EXPECT_EQ(fx.error, "");
  EXPECT_TRUE(m.Start(true, 0).lines.empty()) << "the same connection again: sent already";
  // Later additions and removals go out at once, only the new or present ones.
  EXPECT_EQ(m.Add({"carol", "BOB"}).lines, (Lines{"MONITOR + carol"}));
  // The line carries "alice" as it was added, though the removal says "ALICE".
  EXPECT_EQ(m.Remove({"ALICE", "nobody"}).lines, (Lines{"MONITOR - alice"}));
  EXPECT_TRUE(m.Remove({"nobody"}).lines.empty());
  EXPECT_EQ(m.Nicks(), (Lines{"bob", "carol"}));
}

TEST(MonitorSet, PacksWithinTheLineLength) {
  MonitorSet m;
  Lines nicks;
  // Counting from 1000 keeps the numbers four digits wide, which makes the line count below exact.
  for (int i = 0; i < 200; ++i) nicks.push_back("nick" + std::to_string(1000 + i));  // 8 bytes each
  m.Add(nicks);
  // Ten nicks take 10 + 8 + 9 * 9 = 99 bytes; an eleventh would make 108, over the 100 allowed.
  const auto fx = m.Start(true, 0, 100);
  std::size_t sent = 0;
  for (const auto& l : fx.lines) {
    EXPECT_LE(l.size(), 100u) << l;
    EXPECT_EQ(l.rfind("MONITOR + ", 0), 0u);
    sent += std::count(l.begin(), l.end(), ',') + 1;
  }
  EXPECT_EQ(sent, 200u);
  // "MONITOR + " is 10 bytes, then 8 bytes a nick and a comma between: 10 nicks a line.
  EXPECT_EQ(fx.lines.size(), 20u);
}

TEST(MonitorSet, LimitRefusesTheRest) {
  MonitorSet m;
  m.Add({"a", "b", "c"});
  // The limit acts in two places: here Start trims a set gathered earlier, and below Add turns
  // away a nick when the set is full.
  auto fx = m.Start(true, 2);
  EXPECT_EQ(fx.lines, (Lines{"MONITOR + a,b"}));
  EXPECT_EQ(fx.error, "MONITOR list full: c");
  fx = m.Add({"d"});
  EXPECT_TRUE(fx.lines.empty());
  EXPECT_EQ(fx.error, "MONITOR list full: d");
  EXPECT_EQ(m.Nicks(), (Lines{"a", "b"}));
}

TEST(MonitorSet, OnlineOfflineAndListFull) {
  MonitorSet m;
  m.Add({"alice", "bob", "carol"});
  m.Start(true, 0);
  // "Alice" matches in another letter case, and a nick that is not monitored adds nothing.
  m.Online("Alice!u@h,bob!u@h,stranger!u@h");
  EXPECT_EQ(m.OnlineNicks(), (Lines{"alice", "bob"}));
  m.Offline("BOB");
  EXPECT_EQ(m.OnlineNicks(), (Lines{"alice"}));
  // 734: those named leave the set and are not tried again.
  EXPECT_EQ(m.ListFull("bob,carol,unknown"), "MONITOR list full: bob,carol");
  EXPECT_EQ(m.ListFull("bob"), "");
  EXPECT_EQ(m.Nicks(), (Lines{"alice"}));

  // A new connection: nobody known online, the set re-sent once known.
  m.Disconnected();
  EXPECT_TRUE(m.OnlineNicks().empty());
  EXPECT_TRUE(m.Add({"dave"}).lines.empty()) << "not sent before the server is known again";
  // bob and carol left through ListFull, so they are not sent again; dave, added in between, is.
  EXPECT_EQ(m.Start(true, 0).lines, (Lines{"MONITOR + alice,dave"}));
}

TEST(MonitorSet, UnsupportedSaysSoOncePerConnection) {
  MonitorSet none;
  EXPECT_EQ(none.Start(false, 0).error, "") << "nothing asked, nothing said";

  MonitorSet m;
  m.Add({"alice"});
  auto fx = m.Start(false, 0);
  EXPECT_TRUE(fx.lines.empty());
  EXPECT_FALSE(fx.error.empty());
  EXPECT_EQ(m.Start(false, 0).error, "") << "once";
  // The nick still joins the set, but without support Add makes no line and does not repeat the
  // error.
  fx = m.Add({"bob"});
  EXPECT_TRUE(fx.lines.empty());
  EXPECT_EQ(fx.error, "");
  m.Disconnected();
  // Disconnected cleared the flag that the error was given, so the new connection gives it again.
  EXPECT_FALSE(m.Start(false, 0).error.empty());
}

}  // namespace
}  // namespace irc::detail
