/*
 * Feeds a registered client raw server lines, one at a time, and checks which targets each
 * resulting event is attached to and what the client holds afterwards. The tests send a line from
 * the scripted server, wait for the matching event, then read the channel, query or state
 * snapshot. The order of lines matters, because the client's nick and registry carry over from one
 * line to the next: a channel message finds its channel only after the client's own JOIN. Events
 * that fit no channel or query are expected on the status target.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "irc/client.hpp"
#include "irc/testing/client_harness.hpp"
#include "irc/testing/event_recorder.hpp"
#include "irc/testing/script_server.hpp"

namespace irc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// A real client registered as Test with a scripted server (CHANTYPES #,
// PREFIX (ov)@+, CHANMODES beI,k,l,imnpst).
class Membership : public ::testing::Test, public testing::ClientHarness {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against an
  // unregistered client.
  void SetUp() override { ASSERT_TRUE(Register()); }

  // Sends one line and waits for the event of that name that it makes.
  std::shared_ptr<Event> Line(const std::string& raw, std::string_view name) {
    // The name must be the one the client gives the event, not just the line's command: a PRIVMSG
    // wrapping a CTCP ACTION is awaited as ctcp.action.
    return testing::SendAndAwait(server, rec, raw, name);
  }

  // The "kind:name" of every attached target.
  std::vector<std::string> Attached(const Event& e) { return testing::AttachedTargets(e); }

  // Kind and name must match exactly. The result is empty when no target fits, so two missing
  // targets would compare equal.
  std::string IDOf(std::string_view kind, std::string_view name) {
    for (const auto& ts : client->State().Targets) {
      if (ts.Kind == kind && ts.Name == name) return ts.ID;
    }
    return "";
  }

  // The nicks come in the list's own order, and ElementsAre checks position as well as prefix.
  std::vector<std::string> Roster(std::string_view channel) {
    std::vector<std::string> out;
    auto ch = client->Channel(channel);
    if (!ch) return {"(no channel)"};
    for (const auto& u : ch->UserList().Users()) out.push_back(u.PrefixedNick);
    return out;
  }
};

TEST_F(Membership, OwnJoinCreatesTheChannelAndListsTheClient) {
  auto e = Line(":Test!t@t.example JOIN #test", "packet.join");
  ASSERT_TRUE(e);
  auto ch = client->Channel("#test");
  ASSERT_TRUE(ch);
  EXPECT_THAT(Attached(*e), ElementsAre("channel:#test"));
  EXPECT_EQ(e->TargetID(ch.get()), IDOf("channel", "#test"));
  // No NAMES reply has been sent, so the host can only come from the prefix of the JOIN itself.
  EXPECT_EQ(ch->UserList().User("Test")->Host, "t.example");

  // Only the client's own JOIN creates a channel; another user's JOIN to an unknown one falls to
  // the status target.
  auto other = Line(":alice!a@h JOIN #elsewhere", "packet.join");
  ASSERT_TRUE(other);
  EXPECT_THAT(Attached(*other), ElementsAre("status:Status"));
  EXPECT_EQ(client->Channel("#elsewhere"), nullptr);
}

TEST_F(Membership, OwnPartAndKickRemoveTheChannelWithoutAPartLine) {
  Line(":Test!t@h JOIN #a", "packet.join");
  Line(":Test!t@h JOIN #b", "packet.join");
  Line(":alice!a@h JOIN #a", "packet.join");
  Line(":alice!a@h JOIN #b", "packet.join");

  auto other = Line(":alice!a@h PART #a :bye", "packet.part");
  EXPECT_THAT(Attached(*other), ElementsAre("channel:#a"));
  EXPECT_FALSE(client->Channel("#a")->UserList().Has("alice"));

  auto part = Line(":Test!t@h PART #a", "packet.part");
  EXPECT_THAT(Attached(*part), ElementsAre("status:Status"));
  EXPECT_EQ(client->Channel("#a"), nullptr);

  // The kicked nick decides, not the sender: Test is the source here, yet #b stays and only alice
  // leaves it.
  auto kickOther = Line(":Test!t@h KICK #b alice :out", "packet.kick");
  EXPECT_THAT(Attached(*kickOther), ElementsAre("channel:#b"));
  EXPECT_THAT(Roster("#b"), ElementsAre("Test"));

  auto kick = Line(":op!o@h KICK #b Test :out", "packet.kick");
  EXPECT_THAT(Attached(*kick), ElementsAre("status:Status"));
  EXPECT_EQ(client->Channel("#b"), nullptr);
  // RemoveTarget queues a PART for a channel not marked as parted. Sending is asynchronous, so the
  // test listens for a while to show that neither removal sent one.
  EXPECT_TRUE(server.Silent(500ms)) << server.Pending();
}

TEST_F(Membership, OwnNickAndChghostUpdateTheClient) {
  Line(":Test!t@h NICK Test2", "packet.nick");
  EXPECT_EQ(client->Nick(), "Test2");
  // This JOIN creates the channel only if the client already counts Test2 as its own nick, so the
  // NICK has to come first.
  Line(":Test2!t@h JOIN #test", "packet.join");
  ASSERT_TRUE(client->Channel("#test"));
  EXPECT_TRUE(client->Channel("#test")->UserList().Has("Test2"));

  Line(":Test2!t@h CHGHOST newuser newhost", "packet.chghost");
  EXPECT_EQ(client->User(), "newuser");
  EXPECT_EQ(client->Host(), "newhost");
  EXPECT_EQ(client->Channel("#test")->UserList().User("Test2")->Host, "newhost");
  // Someone else's CHGHOST leaves the client alone.
  Line(":alice!a@h CHGHOST other otherhost", "packet.chghost");
  EXPECT_EQ(client->Host(), "newhost");
}

TEST_F(Membership, PrivateMessagesSpawnOneQuery) {
  auto first = Line(":Alice!al@alice.example PRIVMSG Test :hello", "packet.privmsg");
  auto q = client->Query("Alice");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->User().User, "al");
  EXPECT_EQ(q->User().Host, "alice.example");
  EXPECT_THAT(Attached(*first), ElementsAre("query:Alice"));
  // Fatal on purpose: at() below would throw if the tag were missing.
  ASSERT_EQ(first->RenderTags.count("spawned"), 1u);
  EXPECT_EQ(first->RenderTags.at("spawned"), IDOf("query", "Alice"));
  EXPECT_EQ(first->TargetID(q.get()), IDOf("query", "Alice"));

  auto second = Line(":Alice!al@alice.example PRIVMSG Test :again", "packet.privmsg");
  EXPECT_THAT(Attached(*second), ElementsAre("query:Alice"));
  EXPECT_EQ(second->RenderTags.count("spawned"), 0u);
  // The literal is split because a hex escape takes every hex digit that follows: "\x01ACTION"
  // would read "\x01AC" as one escape.
  auto action = Line(
      ":Alice!al@alice.example PRIVMSG Test :\x01"
      "ACTION waves\x01",
      "ctcp.action");
  EXPECT_THAT(Attached(*action), ElementsAre("query:Alice"));
  // Two targets: the status and the single query that all three messages shared.
  EXPECT_EQ(client->State().Targets.size(), 2u);
}

TEST_F(Membership, ChannelMessagesCarryThePrefixedNick) {
  Line(":Test!t@h JOIN #test", "packet.join");
  Line(":irc.test 353 Test = #test :Test @alice +bob", "packet.353");
  Line(":irc.test 366 Test #test :End of /NAMES list.", "packet.366");

  auto op = Line(":alice!a@h PRIVMSG #test :hi", "packet.privmsg");
  EXPECT_THAT(Attached(*op), ElementsAre("channel:#test"));
  EXPECT_EQ(op->RenderTags["prefixedNick"], "@alice");
  auto act = Line(
      ":bob!b@h PRIVMSG #test :\x01"
      "ACTION waves\x01",
      "ctcp.action");
  EXPECT_EQ(act->RenderTags["prefixedNick"], "+bob");

  // zed is not in the NAMES list, so the message reaches the channel but there is no list entry to
  // take a prefixed nick from.
  auto stranger = Line(":zed!z@h PRIVMSG #test :hi", "packet.privmsg");
  EXPECT_THAT(Attached(*stranger), ElementsAre("channel:#test"));
  EXPECT_EQ(stranger->RenderTags.count("prefixedNick"), 0u);

  // alice is listed in #test, but the tag is set only once the addressed channel is found, and
  // #other is not.
  auto unknown = Line(":alice!a@h PRIVMSG #other :hi", "packet.privmsg");
  EXPECT_THAT(Attached(*unknown), ElementsAre("status:Status"));
  EXPECT_EQ(unknown->RenderTags.count("prefixedNick"), 0u);
}

TEST_F(Membership, NoticesFindAChannelByTheWordsOfTheirText) {
  Line(":Test!t@h JOIN #test", "packet.join");
  Line(":irc.test 353 Test = #test :Test @ChanServ", "packet.353");

  auto welcome = Line(":ChanServ!s@services NOTICE Test :Welcome to #test, enjoy", "packet.notice");
  // "#test," is a word of its own and names no channel of the client.
  EXPECT_THAT(Attached(*welcome), ElementsAre("status:Status"));

  // Words may be parted by tabs or several spaces, and an unknown channel does not end the search:
  // #nope is passed over and #test is taken.
  auto named = Line(":ChanServ!s@services NOTICE Test :[info]\t #nope  #test  is open", "packet.notice");
  EXPECT_THAT(Attached(*named), ElementsAre("channel:#test"));
  EXPECT_EQ(named->RenderTags["prefixedNick"], "@ChanServ");

  auto plain = Line(":irc.test NOTICE Test :*** You are connected", "packet.notice");
  EXPECT_THAT(Attached(*plain), ElementsAre("status:Status"));

  auto toChannel = Line(":alice!a@h NOTICE #test :hear ye", "packet.notice");
  EXPECT_THAT(Attached(*toChannel), ElementsAre("channel:#test"));
  // The text is not searched when the notice is addressed to a channel, even an unknown one, so
  // #test in it changes nothing.
  auto toOther = Line(":alice!a@h NOTICE #other :hear ye #test", "packet.notice");
  EXPECT_THAT(Attached(*toOther), ElementsAre("status:Status"));
  auto empty = Line(":irc.test NOTICE", "packet.notice");
  EXPECT_THAT(Attached(*empty), ElementsAre("status:Status"));
}

// Servers may leave out the colon before a last parameter without spaces.
TEST_F(Membership, LastParametersReadTheSameWithOrWithoutColon) {
  Line(":Test!t@h JOIN #test", "packet.join");
  Line(":irc.test 353 Test = #test @alice", "packet.353");
  Line(":irc.test 353 Test = #test :+bob", "packet.353");
  Line(":irc.test 366 Test #test End", "packet.366");
  // The two 353 lines add up, and Test stays from its JOIN although neither names it.
  EXPECT_THAT(Roster("#test"), ElementsAre("@alice", "+bob", "Test"));

  Line(":alice!a@h AWAY brb", "packet.away");
  Line(":bob!b@h AWAY :brb", "packet.away");
  auto ch = client->Channel("#test");
  EXPECT_EQ(ch->UserList().User("alice")->Away, "brb");
  EXPECT_EQ(ch->UserList().User("bob")->Away, "brb");

  Line(":op!o@h MODE #test -o :alice", "packet.mode");
  Line(":alice!a@h ACCOUNT :alice_acct", "packet.account");
  // Losing +o drops alice below the voiced bob. She still precedes Test, who joined first and
  // whose capital sorts lower in ASCII, so plain nicks are ordered without regard to case.
  EXPECT_THAT(Roster("#test"), ElementsAre("+bob", "alice", "Test"));
  EXPECT_EQ(ch->UserList().User("alice")->Account, "alice_acct");
}

TEST_F(Membership, ModesOfUsersAndUnknownChannelsGoToStatus) {
  Line(":Test!t@h JOIN #test", "packet.join");
  auto mode = Line(":op!o@h MODE #test +o Test", "packet.mode");
  EXPECT_THAT(Attached(*mode), ElementsAre("channel:#test"));
  EXPECT_THAT(Roster("#test"), ElementsAre("@Test"));
  // The first parameter is the client's nick, not a channel, so this is a user mode.
  auto user = Line(":Test MODE Test :+i", "packet.mode");
  EXPECT_THAT(Attached(*user), ElementsAre("status:Status"));
  auto other = Line(":op!o@h MODE #other +o Test", "packet.mode");
  EXPECT_THAT(Attached(*other), ElementsAre("status:Status"));
  auto empty = Line(":irc.test MODE", "packet.mode");
  EXPECT_THAT(Attached(*empty), ElementsAre("status:Status"));
}

TEST_F(Membership, ReconnectionRejoinsWithTheSameIDsAndAFreshList) {
  Line(":Test!t@h JOIN #a", "packet.join");
  Line(":irc.test 353 Test = #a :Test @alice bob", "packet.353");
  Line(":irc.test 366 Test #a :End", "packet.366");
  Line(":Test!t@h JOIN #b", "packet.join");
  Line(":bob!b@h PRIVMSG Test :psst", "packet.privmsg");
  const std::string idA = IDOf("channel", "#a"), idB = IDOf("channel", "#b"), idQ = IDOf("query", "bob");
  // Guards the later comparison, which an empty ID on both sides would also pass.
  ASSERT_FALSE(idA.empty());

  server.Close();
  ASSERT_TRUE(rec.Next("client.disconnect"));
  EXPECT_FALSE(client->Ready());
  ASSERT_FALSE(client->Connect(server.Address(), false));
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Register());
  // The channels are rejoined in one command, in registry order; the query with bob is not part of
  // it.
  EXPECT_TRUE(server.ExpectLine("JOIN #a,#b"));

  auto rejoin = Line(":Test!t@h JOIN #a", "packet.join");
  EXPECT_THAT(Attached(*rejoin), ElementsAre("channel:#a"));
  EXPECT_EQ(rejoin->TargetID(client->Channel("#a").get()), idA);
  // Until NAMES arrives, only the client is known to be there.
  EXPECT_THAT(Roster("#a"), ElementsAre("Test"));
  Line(":irc.test 353 Test = #a :Test +alice", "packet.353");
  Line(":irc.test 366 Test #a :End", "packet.366");
  Line(":Test!t@h JOIN #b", "packet.join");

  // bob was in the list before the disconnect and alice was an operator; neither survives, so the
  // roster comes from the new NAMES reply alone.
  EXPECT_THAT(Roster("#a"), ElementsAre("+alice", "Test"));
  EXPECT_EQ(IDOf("channel", "#a"), idA);
  EXPECT_EQ(IDOf("channel", "#b"), idB);
  EXPECT_EQ(IDOf("query", "bob"), idQ);
  // Status, #a, #b and the query with bob: rejoining reused the entries instead of adding second
  // ones.
  EXPECT_EQ(client->State().Targets.size(), 4u);
}

}  // namespace
}  // namespace irc
