// The frame of the protocol handler and registration, against a scripted
// loopback server and a real Client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "irc/client.hpp"
#include "irc/testing/client_harness.hpp"
#include "irc/testing/event_recorder.hpp"
#include "irc/testing/fake_clock.hpp"
#include "irc/testing/script_server.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Sends raw server lines to a client and checks its reaction through the lines it sends, the
// events the recorder saw and the client's own getters. The stored nick links most registration
// tests: it is empty until a 001 fills it, and it survives a disconnect. A reaction that sends
// something is awaited by reading that line; one that stays silent is awaited through its recorded
// event, because the client works on its own while the test runs.
Config testConfig() { return testing::TestConfig(); }

using Harness = testing::ClientHarness;

TEST(Registration, SendsCapLsPassNickUserInOrder) {
  struct Case {
    std::string password;
    std::vector<std::string> lines;
  };
  // The password goes out as a trailing parameter, so the space in the second one survives. PASS
  // comes before NICK and USER because a server expects it before registration completes.
  const std::vector<Case> cases{
      {"", {"CAP LS 302", "NICK Test", "USER test 8 * :..."}},
      {"s3cret pass", {"CAP LS 302", "PASS :s3cret pass", "NICK Test", "USER test 8 * :..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    Config cfg = testConfig();
    cfg.Password = c.password;
    Harness h(cfg);
    // The count passed in varies because PASS adds a fourth line; Silent then shows that nothing
    // follows USER.
    EXPECT_EQ(h.Connect(c.lines.size()), c.lines);
    EXPECT_TRUE(h.server.Silent());
  }
}

TEST(Registration, WelcomeSetsNickAndAsksWhoForIt) {
  Harness h;
  h.Connect();
  h.server.SendLine(":irc.test 001 Test2 :Welcome");
  EXPECT_EQ(h.server.ReadLine(), "WHO Test2");
  // The client stores the nick before it sends WHO, so once that line has been read the new value
  // is there. The client asked for Test; the name in the 001 wins.
  EXPECT_EQ(h.client->Nick(), "Test2");
}

TEST(Registration, SecondConnectionRegistersWithLastKnownNick) {
  Harness h;
  h.Connect();
  h.server.SendLine(":irc.test 001 Test2 :Welcome");
  ASSERT_EQ(h.server.ReadLine(), "WHO Test2");
  h.server.Close();
  // The client must have noticed the closed socket before the harness connects it again.
  ASSERT_TRUE(h.rec.Next("client.disconnect"));

  // The nick from the earlier 001 takes the place of the configured Test.
  EXPECT_THAT(h.Connect(), ElementsAre("CAP LS 302", "NICK Test2", "USER test 8 * :..."));
  // The server may still hold the old nick (our own ghost): before this
  // connection's welcome the chain is walked again, the configured nick first.
  h.server.SendLine(":irc.test 433 * Test2 :Nickname is already in use");
  EXPECT_EQ(h.server.ReadLine(), "NICK Test");
  h.server.SendLine(":irc.test 001 Test :Welcome");
  ASSERT_EQ(h.server.ReadLine(), "WHO Test");
  h.server.SendLine(":irc.test 433 Test Test2 :Nickname is already in use");
  EXPECT_TRUE(h.server.Silent());
}

TEST(NickSelection, WalksTheChainThenFallsBackToRandomDigits) {
  struct Case {
    std::vector<std::string> alternatives;
    std::string line;
    std::string reply;
  };
  const std::vector<std::string> chain{"Test2", "Test3"};
  // Each refused nick is looked up in the list made of Test and its alternatives, and the next
  // entry is tried: Test leads to Test2, Test2 to Test3. Test3 is the last and Other is not in the
  // list, so both end in a random nick.
  const std::vector<Case> cases{
      {chain, ":irc.test 433 * Test :Nickname is already in use", "NICK Test2"},
      {chain, ":irc.test 433 * Test2 :Nickname is already in use", "NICK Test3"},
      {chain, ":irc.test 432 * Test3 :Erroneous nickname", "NICK Test00042"},
      {chain, ":irc.test 436 * Other :Nickname collision", "NICK Test00042"},
      {chain, ":irc.test 431 * :No nickname given", ""},  // nothing refused by name
      // No alternatives configured: the defaults Test1 to Test9 form the chain.
      {{}, ":irc.test 433 * Test :Nickname is already in use", "NICK Test1"},
      {{}, ":irc.test 433 * Test9 :Nickname is already in use", "NICK Test00042"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Config cfg = testConfig();
    cfg.Alternatives = c.alternatives;
    Hooks hooks;
    // The client reduces the draw modulo 99999 and pads it to five digits, so 99999 + 42 becomes
    // 00042. A plain 42 would pass without the reduction.
    hooks.random = [] { return std::uint64_t{99999 + 42}; };
    Harness h(cfg, hooks);
    h.Connect();
    h.server.SendLine(c.line);
    if (c.reply.empty()) {
      EXPECT_TRUE(h.server.Silent());
    } else {
      EXPECT_EQ(h.server.ReadLine(), c.reply);
    }
  }
}

TEST(NickSelection, EachRefusedRandomNickBringsAFreshOne) {
  Config cfg = testConfig();
  cfg.Alternatives = {"Test2"};
  Harness h(cfg);
  h.Connect();
  // Test2 is the last alternative, so its refusal already brings a random nick. Random nicks are
  // not in the chain either, so each further refusal takes the same path.
  std::string last = "Test2";
  for (int i = 0; i < 3; ++i) {
    h.server.SendLine(":irc.test 433 * " + last + " :Nickname is already in use");
    auto line = h.server.ReadLine();
    ASSERT_TRUE(line);
    EXPECT_THAT(*line, MatchesRegex("NICK Test[0-9]{5}"));
    // Drops the five characters of "NICK " to leave the nick that is refused next.
    last = line->substr(5);
  }
}

TEST(NickSelection, RefusalAfterWelcomeSendsNothing) {
  Config cfg = testConfig();
  cfg.Alternatives = {"Test2"};
  Harness h(cfg);
  h.Connect();
  h.server.SendLine(":irc.test 001 Test :Welcome");
  ASSERT_EQ(h.server.ReadLine(), "WHO Test");
  // Before the welcome this refusal of Test would have brought NICK Test2. With a nick stored, the
  // client ignores it.
  h.server.SendLine(":irc.test 433 Test Test :Nickname is already in use");
  EXPECT_TRUE(h.server.Silent());
  EXPECT_EQ(h.client->Nick(), "Test");
}

TEST(Registration, WhoReplyForOwnNickSetsUserAndHost) {
  Harness h;
  h.Connect();
  h.server.SendLine(":irc.test 001 Test :Welcome");
  ASSERT_EQ(h.server.ReadLine(), "WHO Test");
  h.server.SendLine(":irc.test 352 Test #c other other.host irc.test Other H :0 Someone");
  h.server.SendLine(":irc.test 352 Test * ~test own.host irc.test Test H :0 ...");
  // Nicks are compared exactly, so this reply for test must not overwrite what the reply for Test
  // set.
  h.server.SendLine(":irc.test 352 Test #c again again.host irc.test test H :0 Case");
  // A 352 draws no answer to wait for, so the test waits for all three events; checking after the
  // second would miss an overwrite by the third.
  ASSERT_TRUE(h.rec.Next("packet.352"));
  ASSERT_TRUE(h.rec.Next("packet.352"));
  ASSERT_TRUE(h.rec.Next("packet.352"));
  EXPECT_EQ(h.client->User(), "~test");
  EXPECT_EQ(h.client->Host(), "own.host");
}

TEST(Frame, ServerTimeTag) {
  using namespace std::chrono;
  struct Case {
    std::string value;
    std::optional<Timestamp> want;  // nullopt: the time of parsing stays
  };
  // Takes the day and time of day in UTC and keeps the zone apart, in seconds. So 12:00 at +02:00
  // is 10h with offset 7200, and 07:30 at -02:30 is 10h with offset -9000.
  const auto at = [](sys_days day, nanoseconds tod, int offset) { return Timestamp{day + tod, offset}; };
  const std::vector<Case> cases{
      {"2019-05-01T10:00:00.123Z", at(2019y / 5 / 1, 10h + 123ms, 0)},
      {"2019-05-01T12:00:00.000000001+02:00", at(2019y / 5 / 1, 10h + 1ns, 7200)},
      {"2019-05-01T07:30:00-02:30", at(2019y / 5 / 1, 10h, -9000)},
      {"2000-06-01T00:00:00Z", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  Harness h;
  h.Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A lower bound for the time of parsing. Had the tag from 2000 been accepted, the event would
    // lie years before it.
    const auto before = system_clock::now() - 1min;
    // Numeric 372 has no reaction of its own, so only the tag handling in the frame touches this
    // event.
    h.server.SendLine("@time=" + c.value + " :irc.test 372 Test :- motd");
    auto e = h.rec.Next("packet.372");
    ASSERT_TRUE(e);
    if (c.want) {
      EXPECT_EQ(e->Time, *c.want);
    } else {
      EXPECT_GT(e->Time.Instant, before);
    }
  }
}

// Lines without the parameters their reaction reads change nothing, send
// nothing, and still reach the status target and the handlers.
TEST(Frame, LinesTooShortForTheirReactionStillReachHandlers) {
  // Text after a colon does not count among the arguments, so 001 :Test has none and must not set
  // the nick. The 433 lines lack the second argument, and the 352 line has five where its reaction
  // needs six.
  const std::vector<std::pair<std::string, std::string>> cases{
      {":irc.test 001", "packet.001"},
      {":irc.test 001 :Test", "packet.001"},
      {":irc.test 433 *", "packet.433"},
      {":irc.test 433 :Test", "packet.433"},
      {":irc.test 352 Test * ~test own.host irc.test", "packet.352"},
      {"CAP", "packet.cap"},
      {"CAP *", "packet.cap"},
      {":irc.test 005", "packet.005"},
      {":irc.test 005 :are supported", "packet.005"},
  };
  Harness h;
  h.Connect();
  for (const auto& [line, name] : cases) {
    SCOPED_TRACE(line);
    h.server.SendLine(line);
    auto e = h.rec.Next(name);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->Targets().size(), 1u);
    EXPECT_EQ(e->Targets()[0], h.client->Status());
  }
  EXPECT_TRUE(h.server.Silent());
  EXPECT_EQ(h.client->Nick(), "");
  EXPECT_EQ(h.client->User(), "");
  // Shows that the event loop still answers after all the short lines.
  h.server.SendLine("PING :still-alive");
  EXPECT_EQ(h.server.ReadLine(), "PONG :still-alive");
}

}  // namespace
}  // namespace irc
