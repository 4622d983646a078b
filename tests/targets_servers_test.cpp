// Channels, queries and their user lists against each real server, with a
// second, raw client in the same channel; then the server restarts and the
// client comes back to its channels under the same target IDs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "irc/client.hpp"
#include "irc/testing/live_client.hpp"
#include "irc/testing/raw_irc_client.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::RawIrcClient;

Config testConfig() {
  Config c;
  c.Nick = "Tester";
  c.User = "tester";
  return c;
}

class Targets : public testing::ServerTest {
 protected:
  void SetUp() override {
    StartServer();
    ASSERT_FALSE(live.client->Connect(server->Address(), false));
    ASSERT_TRUE(live.Await("hook.ready")) << server->LogText();
  }
  // A raw client of that nick, registered.
  std::unique_ptr<RawIrcClient> Other(const std::string& nick) {
    auto raw = std::make_unique<RawIrcClient>(server->Port(), nick);
    EXPECT_TRUE(raw->Registered()) << server->LogText();
    return raw;
  }
  bool HasPrefix(char32_t mode) { return live.client->ISupport().Prefix(mode) != 0; }

  testing::LiveClient live{testConfig()};
  Client& client = *live.client;
};

TEST_P(Targets, ChannelLifeAndRejoinAfterTheServerRestarts) {
  ASSERT_FALSE(client.Send("JOIN #room"));
  auto join = live.Await("packet.join");
  ASSERT_TRUE(join);
  auto room = client.Channel("#room");
  ASSERT_TRUE(room);
  EXPECT_EQ(join->TargetID(room.get()), live.IDOf("channel", "#room"));
  ASSERT_TRUE(live.Await("packet.366"));
  EXPECT_THAT(live.Roster("#room"), ElementsAre("@Tester"));
  if (client.CapEnabled("userhost-in-names") || client.CapEnabled("extended-join")) {
    EXPECT_FALSE(room->UserList().User("Tester")->Host.empty());
  }

  auto other = Other("other");
  other->Send("JOIN #room");
  ASSERT_TRUE(live.Await("packet.join", [](const Event& e) { return e.Nick == "other"; }));
  EXPECT_THAT(live.Roster("#room"), ElementsAre("@Tester", "other"));

  // Each server's own prefixes: voice, half-op where it has them, op.
  std::string expectedPrefixes = "+";
  ASSERT_FALSE(client.Send("MODE #room +v other"));
  ASSERT_TRUE(live.Await("packet.mode"));
  EXPECT_THAT(live.Roster("#room"), ElementsAre("@Tester", "+other"));
  if (HasPrefix(U'h')) {
    ASSERT_FALSE(client.Send("MODE #room +h other"));
    ASSERT_TRUE(live.Await("packet.mode"));
    EXPECT_THAT(live.Roster("#room"), ElementsAre("@Tester", "%other"));
    expectedPrefixes = "%+";
  }
  ASSERT_FALSE(client.Send("MODE #room +o other"));
  ASSERT_TRUE(live.Await("packet.mode"));
  EXPECT_THAT(live.Roster("#room"), ElementsAre("@other", "@Tester"));
  expectedPrefixes = "@" + expectedPrefixes;

  // A fresh NAMES reply: with multi-prefix every prefix of a member shows.
  ASSERT_FALSE(client.Send("NAMES #room"));
  ASSERT_TRUE(live.Await("packet.366"));
  auto otherUser = room->UserList().User("other");
  ASSERT_TRUE(otherUser);
  EXPECT_EQ(otherUser->Prefixes, client.CapEnabled("multi-prefix") ? expectedPrefixes : "@");
  if (client.CapEnabled("userhost-in-names")) {
    EXPECT_FALSE(otherUser->Host.empty());
  }

  other->Send("NICK other2");
  auto nick = live.Await("packet.nick");
  ASSERT_TRUE(nick);
  EXPECT_EQ(nick->Targets().size(), 1u);
  EXPECT_THAT(live.Roster("#room"), ElementsAre("@other2", "@Tester"));

  if (client.CapEnabled("away-notify")) {
    other->Send("AWAY :lunch");
    ASSERT_TRUE(live.Await("packet.away"));
    EXPECT_EQ(room->UserList().User("other2")->Away, "lunch");
    other->Send("AWAY");
    ASSERT_TRUE(live.Await("packet.away"));
    EXPECT_EQ(room->UserList().User("other2")->Away, "");
  }

  other->Send("PRIVMSG Tester :psst");
  auto pm = live.Await("packet.privmsg");
  ASSERT_TRUE(pm);
  auto query = client.Query("other2");
  ASSERT_TRUE(query);
  EXPECT_EQ(pm->RenderTags["spawned"], live.IDOf("query", "other2"));

  other->Send("PRIVMSG #room :hello all");
  auto said = live.Await("packet.privmsg", [](const Event& e) { return e.Arg(0) == "#room"; });
  ASSERT_TRUE(said);
  EXPECT_EQ(said->RenderTags["prefixedNick"], "@other2");
  EXPECT_EQ(said->ChannelTarget(), room);

  // The client's own messages reach the other party, in the channel and in private.
  client.Say("#room", "hi room");
  EXPECT_TRUE(other->WaitFor(" PRIVMSG #room :hi room"));
  client.Say("other2", "hi you");
  EXPECT_TRUE(other->WaitFor(" PRIVMSG other2 :hi you"));

  other->Send("PART #room :brb");
  ASSERT_TRUE(live.Await("packet.part"));
  EXPECT_THAT(live.Roster("#room"), ElementsAre("@Tester"));
  other->Send("JOIN #room");
  ASSERT_TRUE(live.Await("packet.join", [](const Event& e) { return e.Nick == "other2"; }));
  other->Send("QUIT :done");
  auto quit = live.Await("packet.quit");
  ASSERT_TRUE(quit);
  // The channel and the query share the quitting user, in registry order.
  std::vector<std::string> reached;
  for (const auto& t : quit->Targets()) reached.push_back(t->Name());
  EXPECT_THAT(reached, ElementsAre("#room", "other2"));
  EXPECT_THAT(live.Roster("#room"), ElementsAre("@Tester"));

  // Someone is in the channel when the server goes away; after the restart
  // the channel is new and empty, and the client must not remember them.
  auto third = Other("third");
  third->Send("JOIN #room");
  ASSERT_TRUE(live.Await("packet.join", [](const Event& e) { return e.Nick == "third"; }));
  const std::string roomID = live.IDOf("channel", "#room"), queryID = live.IDOf("query", "other2");

  server->Restart();
  ASSERT_TRUE(live.Await("client.disconnect"));
  ASSERT_FALSE(client.Connect(server->Address(), false));
  // The rejoin goes out before "hook.ready" is queued, so the server's
  // answer may be handled before it: await the answer itself.
  auto rejoin = live.Await("packet.join", [](const Event& e) { return e.Nick == "Tester"; });
  ASSERT_TRUE(rejoin);
  EXPECT_TRUE(client.Ready());
  EXPECT_EQ(rejoin->TargetID(client.Channel("#room").get()), roomID);
  ASSERT_TRUE(live.Await("packet.366"));
  EXPECT_EQ(client.Channel("#room"), room);
  EXPECT_EQ(live.IDOf("channel", "#room"), roomID);
  EXPECT_EQ(live.IDOf("query", "other2"), queryID);
  EXPECT_THAT(live.Roster("#room"), ElementsAre("@Tester"));
}

IRC_SERVERS(Targets, "inspircd", "ngircd", "hybrid");

// A channel joined in another letter case than the server's: every line
// about it reaches the one channel target, and parting leaves none behind.
class ChannelCase : public Targets {};

TEST_P(ChannelCase, JoinInAnotherLetterCaseKeepsTheChannelsTraffic) {
  auto other = Other("other");
  other->Send("JOIN #casechan");
  ASSERT_TRUE(other->WaitFor(" 366 "));
  ASSERT_FALSE(client.Send("JOIN #CaseChan"));
  ASSERT_TRUE(live.Await("packet.366"));
  std::vector<std::string> channels;
  for (const auto& t : client.State().Targets)
    if (t.Kind == "channel") channels.push_back(t.Name);
  ASSERT_EQ(channels.size(), 1u) << ::testing::PrintToString(channels);
  EXPECT_THAT(live.Roster(channels[0]), ElementsAre("@other", "Tester"));

  other->Send("PRIVMSG #casechan :in any case");
  auto said = live.Await("packet.privmsg");
  ASSERT_TRUE(said);
  ASSERT_TRUE(said->ChannelTarget());
  EXPECT_EQ(said->ChannelTarget()->Name(), channels[0]);

  ASSERT_FALSE(client.Send("PART #CaseChan"));
  ASSERT_TRUE(live.Await("packet.part"));
  for (const auto& t : client.State().Targets) EXPECT_NE(t.Kind, "channel") << t.Name;
}

IRC_SERVERS(ChannelCase, "inspircd", "ngircd", "hybrid");
// ngIRCd echoes the JOIN as typed and names the channel in its own case in
// everything after it.

// A message to the channel's operators only (STATUSMSG) belongs to the channel.
class StatusMessage : public Targets {};

TEST_P(StatusMessage, MessageToTheChannelsOperatorsReachesTheChannel) {
  const auto isupport = client.ISupport().State();
  if (!isupport.Raw || !isupport.Raw->count("STATUSMSG")) GTEST_SKIP() << "no STATUSMSG";
  ASSERT_FALSE(client.Send("JOIN #ops"));
  ASSERT_TRUE(live.Await("packet.366"));
  auto other = Other("other");
  other->Send("JOIN #ops");
  ASSERT_TRUE(live.Await("packet.join", [](const Event& e) { return e.Nick == "other"; }));
  // ircd-hybrid lets only members with a prefix send to @#chan.
  ASSERT_FALSE(client.Send("MODE #ops +o other"));
  ASSERT_TRUE(live.Await("packet.mode"));
  other->Send("PRIVMSG @#ops :ops only");
  auto said = live.Await("packet.privmsg");
  ASSERT_TRUE(said);
  EXPECT_EQ(said->Arg(0), "@#ops");
  EXPECT_EQ(said->ChannelTarget(), client.Channel("#ops"));
}

// ngIRCd has no STATUSMSG: nothing to route there.
IRC_SERVERS(StatusMessage, "inspircd", "ngircd", "hybrid");

}  // namespace
}  // namespace irc
