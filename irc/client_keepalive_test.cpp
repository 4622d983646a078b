// Keep-alive, ISUPPORT and readiness against a scripted loopback server.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/testing/client_harness.hpp"
#include "irc/testing/event_recorder.hpp"
#include "irc/testing/fake_clock.hpp"
#include "irc/testing/script_server.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// Moves a fake clock by hand and watches what the client sends and which events it records, so two
// minutes of silence cost no real time. Connect, Tick and Sync each wait for a recorded event
// before returning, which keeps the test in step with the client's event loop. Channels are added
// straight to the client, without a JOIN from the server, and the end of the MOTD then makes the
// client rejoin them and announce that it is ready.
struct Harness : testing::ClientHarness {
  explicit Harness(Hooks hooks = {}) : ClientHarness(testing::TestConfig(), std::move(hooks)) {}
  void Connect() {
    ASSERT_EQ(ClientHarness::Connect().size(), 3u);
    // Handlers run after the reaction, so its Send calls (and the time of the
    // last one) are complete.
    ASSERT_TRUE(rec.Next("client.connect"));
  }
  // The channel is built with the client's own ISUPPORT data. The id that AddTarget hands out is
  // returned through the pointer, which may be null when a test has no use for it.
  std::shared_ptr<Channel> AddChannel(const std::string& name, std::string* id = nullptr) {
    auto ch = std::make_shared<Channel>(name, client->ISupport());
    auto [got, err] = client->AddTarget(ch);
    EXPECT_FALSE(err);
    if (id) *id = got;
    return ch;
  }
  // Waits until the event loop has caught up with every tick due and with
  // the lines it sent: queued events come after the ticks that are due.
  void Sync() {
    server.SendLine("PING :sync");
    ASSERT_TRUE(server.ExpectLine("PONG :sync"));
    // The PONG is sent by the reaction, before the recorder sees the event, so reading the line
    // alone would not show that the handlers have run.
    ASSERT_TRUE(rec.Next("packet.ping"));
  }
  // Advances the clock and waits until the event loop has handled a tick.
  void Tick(Clock::duration d) {
    clock->Advance(d);
    ASSERT_TRUE(rec.Next("client.tick"));
  }
};

TEST(KeepAlive, AnswersEveryPingForm) {
  // PONG repeats the arguments and the trailing text, with a colon only where PING had one. The
  // sender's prefix is not repeated, and an empty trailing text is dropped.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"PING :abc123", "PONG :abc123"},
      {"PING abc123", "PONG abc123"},
      {"PING a b :c d", "PONG a b :c d"},
      {"PING", "PONG"},
      {"PING :", "PONG"},
      {":irc.test PING irc.test :x", "PONG irc.test :x"},
  };
  Harness h;
  h.Connect();
  for (const auto& [ping, pong] : cases) {
    h.server.SendLine(ping);
    EXPECT_EQ(h.server.ReadLine(), pong) << ping;
  }
}

TEST(KeepAlive, PingsAfterMoreThan120SecondsOfSilence) {
  Hooks hooks;
  hooks.tickInterval = 1s;
  Harness h(hooks);
  h.Connect();
  h.Tick(100s);
  EXPECT_TRUE(h.server.Silent());
  // Now 121 seconds have passed, just over the limit; at 100 the client had to stay silent.
  h.Tick(21s);
  auto ping = h.server.ReadLine();
  ASSERT_TRUE(ping);
  // The token is three hex numbers of 1 to 16 digits each, hence 3 to 48 characters.
  EXPECT_THAT(*ping, MatchesRegex("PING :[0-9a-f]{3,48}"));
  // The PONG sent here restarts the measure at the current fake time, so the next 60 seconds stay
  // silent and 60 + 61 = 121 bring another PING.
  h.Sync();
  // Lines sent restart the measure.
  h.Tick(60s);
  EXPECT_TRUE(h.server.Silent());
  h.Tick(61s);
  EXPECT_THAT(h.server.ReadLine().value_or(""), MatchesRegex("PING :[0-9a-f]{3,48}"));
}

TEST(KeepAlive, PingTokenIsThreeHexNumbersBackToBack) {
  Hooks hooks;
  hooks.tickInterval = 1s;
  // Printed without padding, these give 0, 7fffffffffffffff and abc. The draws and their index are
  // declared before the harness because the hook refers to them and they must outlive the client.
  std::vector<std::uint64_t> draws{0, 0x7fffffffffffffff, 0xabc};
  std::size_t next = 0;
  hooks.random = [&] { return draws[next++ % draws.size()]; };
  Harness h(hooks);
  h.Connect();
  h.Tick(121s);
  EXPECT_EQ(h.server.ReadLine(), "PING :07fffffffffffffffabc");
}

TEST(ISupport, StoresEachParameterOf005) {
  Harness h;
  h.Connect();
  // The leading nick is not stored. EXCEPTS has no value and is kept with an empty one, as is A,
  // whose token holds two equals signs.
  h.server.SendLine(":irc.test 005 Test CHANTYPES=# PREFIX=(ov)@+ EXCEPTS A=b=c :are supported by this server");
  ASSERT_TRUE(h.rec.Next("packet.005"));
  const auto st = h.client->ISupport().State();
  ASSERT_TRUE(st.Raw);
  const std::map<std::string, std::string, std::less<>> want{
      {"CHANTYPES", "#"}, {"PREFIX", "(ov)@+"}, {"EXCEPTS", ""}, {"A", ""}};
  EXPECT_EQ(*st.Raw, want);
  EXPECT_EQ(st.PrefixOrder, U"@+");
  EXPECT_TRUE(h.client->ISupport().IsChannel("#a"));
}

TEST(Readiness, EndOfMotdWithoutChannelsOnlyAnnouncesReady) {
  for (const std::string numeric : {"376", "422"}) {
    SCOPED_TRACE(numeric);
    Harness h;
    h.Connect();
    EXPECT_FALSE(h.client->Ready());
    h.server.SendLine(":irc.test " + numeric + " Test :End of message of the day.");
    ASSERT_TRUE(h.rec.Next("hook.ready"));
    EXPECT_TRUE(h.client->Ready());
    EXPECT_TRUE(h.server.Silent());
    // A rejoin would be recorded before hook.ready, so by now its absence is certain.
    const auto names = h.rec.Names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "info.rejoin"), 0);
  }
}

TEST(Readiness, RejoinsKeptChannelsThenAnnouncesReady) {
  Harness h;
  h.Connect();
  std::string idA, idB;
  auto a = h.AddChannel("#a", &idA);
  auto b = h.AddChannel("#b", &idB);
  h.server.SendLine(":irc.test 422 Test :MOTD File is missing");
  EXPECT_EQ(h.server.ReadLine(), "JOIN #a,#b");

  auto rejoin = h.rec.Next("info.rejoin");
  ASSERT_TRUE(rejoin);
  ASSERT_EQ(rejoin->Targets().size(), 2u);
  EXPECT_EQ(rejoin->Targets()[0], a);
  EXPECT_EQ(rejoin->Targets()[1], b);
  EXPECT_EQ(rejoin->TargetID(a.get()), idA);
  EXPECT_EQ(rejoin->TargetID(b.get()), idB);
  // Recorded after the rejoin.
  ASSERT_TRUE(h.rec.Next("hook.ready"));
  EXPECT_TRUE(h.client->Ready());

  // Another end of MOTD on the same connection repeats it all.
  h.server.SendLine(":irc.test 376 Test :End of message of the day.");
  // The channels are still targets although the server never confirmed the first JOIN.
  EXPECT_EQ(h.server.ReadLine(), "JOIN #a,#b");
  ASSERT_TRUE(h.rec.Next("info.rejoin"));
  ASSERT_TRUE(h.rec.Next("hook.ready"));
}

TEST(Readiness, RejoinSplitsJoinAtTheLineLimit) {
  Harness h;
  h.Connect();
  std::vector<std::string> want;
  // These names are 28 bytes long, 29 with a comma, so 17 of them fit in the 505 bytes that follow
  // "JOIN ".
  for (int i = 0; i < 60; ++i) {
    want.push_back(Sprintf("#channel-with-a-long-name-%02d", i));
    h.AddChannel(want.back());
  }
  // One name that alone almost fills a line.
  want.push_back("#" + std::string(504, 'x'));
  h.AddChannel(want.back());

  h.server.SendLine(":irc.test 422 Test :MOTD File is missing");
  auto rejoin = h.rec.Next("info.rejoin");
  ASSERT_TRUE(rejoin);
  // The JOIN is split over several lines, but a single event carries all 61 channels.
  EXPECT_EQ(rejoin->Targets().size(), want.size());

  std::vector<std::string> joined;
  std::size_t bytes = 0;
  int lines = 0;
  while (joined.size() < want.size()) {
    auto line = h.server.ReadLine();
    ASSERT_TRUE(line) << "joined " << joined.size() << " of " << want.size();
    ++lines;
    ASSERT_EQ(line->rfind("JOIN ", 0), 0u) << *line;
    // An IRC line holds 512 bytes including CR and LF, which leaves 510. The longest name has 505
    // bytes and reaches that exactly with "JOIN " in front.
    EXPECT_LE(line->size(), 510u);
    bytes += line->size() - 5;
    std::string_view rest = std::string_view(*line).substr(5);
    for (;;) {
      auto comma = rest.find(',');
      // Without a comma this takes the whole rest, so the last name of a line is stored before the
      // loop ends.
      joined.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  EXPECT_EQ(joined, want);
  // Lines are filled before a new one starts: no two neighbours would fit in one.
  EXPECT_LE(lines, int(bytes / 505) + 2);
  EXPECT_TRUE(h.server.Silent());
}

}  // namespace
}  // namespace irc
