/*
 * Checks that a channel's user list follows the IRC events it is given. Most tests parse a raw
 * line and pass the event straight to Channel::Handle on the test's own thread, then read the
 * result back through State or UserList; no connection is made. The mode cases share one starting
 * roster and differ in the MODE line. The last tests check that a view outlives its channel, first
 * on a bare channel, then through a client connected to a scripted server, whose handler passes
 * event names to the waiting test thread under a mutex.
 */
#include "irc/channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "irc/client.hpp"
#include "irc/testing/client_harness.hpp"
#include "irc/testing/script_server.hpp"

namespace irc {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

std::vector<std::string> nicks(const list::Immutable& view) {
  std::vector<std::string> out;
  for (const auto& u : view.Users()) out.push_back(u.PrefixedNick);
  return out;
}

// A channel bound to a client's store with PREFIX (ov)@+ and CHANMODES
// beI,k,l,imnpst; events are fed straight to Handle.
class ChannelTest : public ::testing::Test {
 protected:
  // The channel member is already built when this runs. It refers to the client's store rather
  // than to settings of its own, so values set here still decide ranks and mode arguments.
  void SetUp() override {
    client->ISupport().Set("CHANTYPES", "#");
    client->ISupport().Set("PREFIX", "(ov)@+");
    client->ISupport().Set("CHANMODES", "beI,k,l,imnpst");
  }
  void TearDown() override { root->Cancel(); }

  // A false Error means the line parsed. A failed ASSERT leaves only this helper, so the test goes
  // on without the event having been handled.
  void Feed(std::string_view line) {
    Event e;
    ASSERT_FALSE(ParsePacket(line, e)) << line;
    channel.Handle(e, *client);
  }

  // An absent member fails the test but yields an empty User, so the caller's next comparison does
  // not read an empty optional.
  list::User Member(std::string_view nick) {
    auto u = channel.UserList().User(nick);
    EXPECT_TRUE(u.has_value()) << nick;
    return u.value_or(list::User{});
  }

  // "nick:prefixes" for every member, in display order.
  std::vector<std::string> Roster() {
    std::vector<std::string> out;
    for (const auto& u : channel.State().Users) out.push_back(u.Nick + ":" + u.Prefixes);
    return out;
  }

  // The order of these three matters: the channel uses the client's ISUPPORT store, so it must be
  // built after the client and destroyed before it.
  ContextPtr root = Context::Background();
  std::shared_ptr<Client> client = New(root, Config{});
  Channel channel{"#test", client->ISupport()};
};

// The names arrive in reverse rank order. 353 turns sorting off while names are added and 366
// turns it back on, so the order is checked after 366.
TEST_F(ChannelTest, NamesFillInRankOrderWithPrefixes) {
  Feed(":irc.test 353 Test = #test :carol +bob @alice");
  Feed(":irc.test 366 Test #test :End of /NAMES list.");
  EXPECT_THAT(Roster(), ElementsAre("alice:@", "bob:+", "carol:"));
  EXPECT_EQ(Member("alice").PrefixedNick, "@alice");
}

TEST_F(ChannelTest, NamesReadByPositionAndSkipEmptyPieces) {
  // A single member without the colon, doubled and trailing spaces, and
  // userhost-in-names with multi-prefix.
  Feed(":irc.test 353 Test = #test @alice");
  // This second reply adds to the first, as no 366 came between. The doubled space gives
  // insertNames an empty token, which must not become a member with an empty nick.
  Feed(":irc.test 353 Test = #test :bob  @+dave!d@h.example ");
  Feed(":irc.test 366 Test #test :End of /NAMES list.");
  EXPECT_THAT(Roster(), ElementsAre("alice:@", "dave:@+", "bob:"));
  EXPECT_EQ(Member("dave").Host, "h.example");
  EXPECT_FALSE(channel.UserList().Has(""));
}

// One MODE line and the whole roster expected after it. A change of rank also moves the member, so
// the expected order differs between cases. The name becomes part of the test's name and must be
// unique and alphanumeric.
struct ModeCase {
  const char* name;
  const char* line;
  std::vector<std::string> roster;  // after the change
};

class ChannelModeWalk : public ChannelTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ChannelModeWalk, AppliesPermissionModesToTheRightNicks) {
  // Before: alice none, bob voiced, carol none.
  Feed(":irc.test 353 Test = #test :alice +bob carol");
  Feed(":irc.test 366 Test #test :End");
  Feed(GetParam().line);
  EXPECT_EQ(Roster(), GetParam().roster);
}

// The cases check that arguments stay paired with their modes. In "+lo 10 alice", l takes "10"
// because it is being set, leaving alice for o; in "-l+o alice", l takes nothing. In "-k+v secret
// alice", k takes "secret" even on removal. Without a sign the walk starts as removing, so "v bob"
// devoices bob.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelModeWalk,
    ::testing::Values(
        ModeCase{"OpOneDevoiceOther", ":op!o@h MODE #test +o-v alice bob", {"alice:@", "bob:", "carol:"}},
        ModeCase{"LimitConsumesWhenSet", ":op!o@h MODE #test +lo 10 alice", {"alice:@", "bob:+", "carol:"}},
        ModeCase{"LimitConsumesNothingWhenRemoved", ":op!o@h MODE #test -l+o alice", {"alice:@", "bob:+", "carol:"}},
        ModeCase{
            "BanMaskConsumedListUnchanged", ":op!o@h MODE #test +bo *!*@bad carol", {"carol:@", "bob:+", "alice:"}},
        ModeCase{"KeyConsumedEvenWhenRemoved", ":op!o@h MODE #test -k+v secret alice", {"alice:+", "bob:+", "carol:"}},
        ModeCase{"NickAsTrailingText", ":op!o@h MODE #test +o :carol", {"carol:@", "bob:+", "alice:"}},
        ModeCase{"NoSignRemoves", ":op!o@h MODE #test v bob", {"alice:", "bob:", "carol:"}},
        ModeCase{"FlagsWithoutArguments", ":op!o@h MODE #test +nt-s+v carol", {"bob:+", "carol:+", "alice:"}},
        ModeCase{"MissingArgumentChangesNothing", ":op!o@h MODE #test +o", {"bob:+", "alice:", "carol:"}},
        ModeCase{"UnknownModeTakesNoArgument", ":op!o@h MODE #test +Xo alice", {"alice:@", "bob:+", "carol:"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Plain JOIN lines carry no account argument; it reads as empty and, like "*", counts as logged
// out.
TEST_F(ChannelTest, JoinRecordsUserHostAndExtendedJoinAccount) {
  Feed(":alice!a@a.example JOIN #test alice_acct :Alice A.");
  Feed(":bob!b@b.example JOIN #test * :Bob B.");
  Feed(":carol!c@c.example JOIN #test");
  Feed(":dave!d@d.example JOIN :#test");
  EXPECT_EQ(Member("alice").Account, "alice_acct");
  EXPECT_EQ(Member("alice").User, "a");
  EXPECT_EQ(Member("alice").Host, "a.example");
  EXPECT_EQ(Member("bob").Account, "");
  EXPECT_EQ(Member("carol").Account, "");
  EXPECT_EQ(Member("dave").Host, "d.example");
}

TEST_F(ChannelTest, NickKickPartQuit) {
  Feed(":irc.test 353 Test = #test :@alice bob carol dave");
  Feed(":irc.test 366 Test #test :End");
  Feed(":alice!a@h NICK alicia");
  // The kicked nick is the second argument, not the sender: bob goes and alicia stays.
  Feed(":alicia!a@h KICK #test bob :bye");
  Feed(":carol!c@h PART #test :leaving");
  Feed(":dave!d@h QUIT :Quit: gone");
  EXPECT_THAT(Roster(), ElementsAre("alicia:@"));
  EXPECT_EQ(Member("alicia").PrefixedNick, "@alicia");
}

TEST_F(ChannelTest, AwayWithAndWithoutColonAndBack) {
  Feed(":irc.test 353 Test = #test :alice bob");
  Feed(":alice!a@h AWAY brb");
  Feed(":bob!b@h AWAY :gone fishing");
  EXPECT_EQ(Member("alice").Away, "brb");
  EXPECT_EQ(Member("bob").Away, "gone fishing");
  // Both forms give an empty first argument, which sets ClearAway. The flag is needed because an
  // empty field in a patch means no change.
  Feed(":alice!a@h AWAY");
  Feed(":bob!b@h AWAY :");
  EXPECT_EQ(Member("alice").Away, "");
  EXPECT_EQ(Member("bob").Away, "");
}

TEST_F(ChannelTest, AccountChangesAndMessageTags) {
  Feed(":alice!a@h JOIN #test alice_acct :Alice");
  Feed(":bob!b@h JOIN #test");
  Feed(":alice!a@h ACCOUNT *");
  EXPECT_EQ(Member("alice").Account, "");
  Feed(":alice!a@h ACCOUNT :other");
  EXPECT_EQ(Member("alice").Account, "other");

  Feed("@account=bob_acct :bob!b@h PRIVMSG #test :hi");
  EXPECT_EQ(Member("bob").Account, "bob_acct");
  // A missing or empty tag tells nothing about the account, so neither message may clear the one
  // recorded above.
  Feed(":bob!b@h PRIVMSG #test :no tag");
  Feed("@account= :bob!b@h PRIVMSG #test :empty tag");
  EXPECT_EQ(Member("bob").Account, "bob_acct");
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, so
  // the A and C of ACTION would become part of it.
  Feed(
      "@account=acted :bob!b@h PRIVMSG #test :\x01"
      "ACTION waves\x01");
  EXPECT_EQ(Member("bob").Account, "acted");
}

TEST_F(ChannelTest, ChghostKeepsModesAndPosition) {
  Feed(":irc.test 353 Test = #test :@alice +bob!b@old.example carol");
  Feed(":irc.test 366 Test #test :End");
  // The change is applied as a patch to the existing entry, so bob keeps his voice and his place
  // between alice and carol.
  Feed(":bob!b@old.example CHGHOST newuser new.example");
  auto bob = Member("bob");
  EXPECT_EQ(bob.User, "newuser");
  EXPECT_EQ(bob.Host, "new.example");
  EXPECT_EQ(bob.Prefixes, "+");
  EXPECT_THAT(Roster(), ElementsAre("alice:@", "bob:+", "carol:"));
  // An empty part leaves that field as it was.
  Feed(":bob!b@h CHGHOST :only");
  EXPECT_EQ(Member("bob").User, "only");
  EXPECT_EQ(Member("bob").Host, "new.example");
}

TEST_F(ChannelTest, EventsAboutStrangersChangeNothing) {
  Feed(":irc.test 353 Test = #test :@alice");
  Feed(":zed!z@h PART #test");
  // Renaming an unknown nick to one in use must neither replace alice nor add a second entry.
  Feed(":zed!z@h NICK alice");
  Feed(":irc.test MODE #test +v zed");
  // With no arguments at all the mode string is empty, so the walk has no letters to apply.
  Feed(":irc.test MODE");
  Feed(":zed!z@h AWAY :x");
  EXPECT_THAT(Roster(), ElementsAre("alice:@"));
  EXPECT_EQ(Member("alice").Away, "");
}

// A view of the user list keeps the list it reads alive after its channel
// is gone.
TEST_F(ChannelTest, UserListOutlivesTheChannel) {
  // Held by pointer so that the test can drop it early; the fixture's own channel lives until the
  // test ends. Feed always uses that one, so the line is parsed by hand.
  auto gone = std::make_shared<Channel>("#gone", client->ISupport());
  Event e;
  ASSERT_FALSE(ParsePacket(":irc.test 353 Test = #gone :@alice bob", e));
  gone->Handle(e, *client);
  list::Immutable view = gone->UserList();
  gone.reset();
  EXPECT_THAT(nicks(view), ElementsAre("@alice", "bob"));
  EXPECT_TRUE(view.Has("BOB"));
  EXPECT_EQ(view.PrefixedNick("alice"), "@alice");
}

// The same through a real client: the view is taken, then the server parts
// the client from the channel, or the client itself is destroyed.
enum class Owner { Parted, Destroyed };

class UserListLifetime : public ::testing::TestWithParam<Owner> {
 protected:
  // Notes event names only: a recorder's event copies would keep the channel.
  void Wait(const std::string& name) {
    // The search covers every name seen since the start, so an event that came before the call is
    // not missed. For the same reason, waiting again for a name already seen returns at once.
    std::unique_lock lk(mutex);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return std::find(seen.begin(), seen.end(), name) != seen.end(); })) << name;
  }

  void TearDown() override { root->Cancel(); }

  // Declared before the client, whose threads use them.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> seen;
  testing::ScriptServer server;
  ContextPtr root = Context::Background();
  std::shared_ptr<Client> client = New(root, testing::TestConfig());
};

TEST_P(UserListLifetime, ViewReadsAfterTheOwnerIsGone) {
  // Added before Connect so that no connection event is missed. It runs on the client's strand,
  // hence the lock around seen.
  client->AddHandler([this](Event& e, Client&) {
    std::lock_guard lk(mutex);
    seen.push_back(e.Name());
    cv.notify_all();
  });
  ASSERT_FALSE(client->Connect(server.Address(), false));
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Register());
  Wait("hook.ready");
  server.SendLine(":Test!t@h JOIN #life");
  server.SendLine(":irc.test 353 Test = #life :Test @alice +bob");
  server.SendLine(":irc.test 366 Test #life :End");
  Wait("packet.366");
  // A weak pointer lets the test see the channel die without keeping it alive.
  std::weak_ptr<Channel> channel = client->Channel("#life");
  ASSERT_FALSE(channel.expired());
  // The temporary shared pointer ends with this statement, leaving the view as all the test holds.
  list::Immutable view = channel.lock()->UserList();

  if (GetParam() == Owner::Parted) {
    server.SendLine(":Test!t@h PART #life");
    Wait("packet.part");
  } else {
    client->Destroy();
    Wait("client.destroy");
    client.reset();
  }
  // The handler notes an event while it is still being handled, so the channel may be released a
  // little later. This polls for up to 500 x 10 ms, or 5 seconds.
  for (int k = 0; k < 500 && !channel.expired(); ++k) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(channel.expired());
  // The client's own nick is still listed: the view shows the roster as it stood before the
  // channel went away.
  EXPECT_THAT(nicks(view), ElementsAre("@alice", "+bob", "Test"));
  EXPECT_EQ(view.User("bob")->Prefixes, "+");
}

INSTANTIATE_TEST_SUITE_P(Cases, UserListLifetime, ::testing::Values(Owner::Parted, Owner::Destroyed),
                         [](const auto& info) { return info.param == Owner::Parted ? "Parted" : "Destroyed"; });

}  // namespace
}  // namespace irc
