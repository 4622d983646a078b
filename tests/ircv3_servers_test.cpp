// The IRCv3 extensions against real servers: InspIRCd 3 with its IRCv3
// modules, two InspIRCds linked on loopback, and ZNC in front of InspIRCd.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "irc/client.hpp"
#include "irc/testing/inspircd.hpp"
#include "irc/testing/inspircd_pair.hpp"
#include "irc/testing/live_client.hpp"
#include "irc/testing/raw_irc_client.hpp"
#include "irc/testing/znc.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using testing::LiveClient;
using testing::RawIrcClient;
using Nicks = std::vector<std::string>;

// An upper bound, not a pause: the wait for "hook.ready" ends as soon as the event arrives.
constexpr auto readyTimeout = 20s;

// Shared by the tests below. Each module backs a step of the first test: MONITOR, mode +B, SETNAME
// and the channel mode +H. The 50 lines allowed here must stay at or above the 10 that test asks
// for with +H.
testing::InspIRCdOptions inspircdOptions() {
  testing::InspIRCdOptions o;
  o.ExtraModules = {"monitor", "botmode", "setname", "chanhistory"};
  // History is not sent to bots: the joining client of the test is none.
  o.ExtraConfig = "<chanhistory maxlines=\"50\" notice=\"no\" bots=\"no\">\n";
  return o;
}

Config v3Config(std::string nick, std::vector<std::string> caps) {
  Config c;
  c.Nick = std::move(nick);
  c.User = "test";
  c.Caps = std::move(caps);
  return c;
}

// The first test spells out the same five names in its loop, so a cap added here is checked only
// once it is listed there too.
const std::vector<std::string> allCaps = {"batch", "labeled-response", "message-tags", "setname", "extended-monitor"};

// Polls f on the calling thread, with 20 ms between calls. The deadline is looked at only after a
// failed call, so f runs at least once even with a zero timeout.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

Nicks sorted(Nicks v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Nicks without their prefixes, sorted so that tests can compare with a literal list in
// alphabetical order, whatever the join order. A channel the client does not know gives an empty
// list, the same as a channel without users.
Nicks roster(LiveClient& c, const std::string& channel) {
  Nicks out;
  if (auto ch = c.client->Channel(channel))
    for (const auto& u : ch->UserList().Users()) out.push_back(u.Nick);
  return sorted(out);
}

TEST(IRCv3InspIRCd, RequestsTagsMonitorHistoryAndBotMode) {
  testing::InspIRCd server(inspircdOptions());
  Config ac = v3Config("alice", allCaps);
  // Only alice is a bot. Bob has to stay an ordinary client, because he is the one who receives
  // the history later.
  ac.Bot = true;
  ac.Monitor = {"peer"};
  LiveClient alice(ac);
  LiveClient bob(v3Config("bob", allCaps));
  // A true result would be an error. Success here does not mean registered, hence the separate
  // wait for "hook.ready".
  ASSERT_FALSE(alice.client->Connect(server.Address(), false));
  ASSERT_FALSE(bob.client->Connect(server.Address(), false));
  ASSERT_TRUE(alice.Await("hook.ready", readyTimeout)) << server.LogText();
  ASSERT_TRUE(bob.Await("hook.ready", readyTimeout));
  for (const char* cap : {"batch", "labeled-response", "message-tags", "setname", "extended-monitor"})
    EXPECT_TRUE(alice.client->CapEnabled(cap)) << cap;

  // Bot mode: "MODE alice +B" once registered.
  EXPECT_TRUE(alice.Seen("packet.mode", [](const Event& e) { return e.Arg(0) == "alice" && e.Arg(1) == "+B"; }));

  // A labeled WHOIS: one completion with the whole answer.
  std::promise<std::pair<Error, std::vector<Event>>> answer;
  // The callback hands the answer over through the promise, and the test waits on its future with
  // a time limit, so a missing completion fails the test instead of hanging it.
  alice.client->Request("WHOIS bob", [&](Error err, std::vector<Event> events) {
    answer.set_value({err, std::move(events)});
  });
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto [err, events] = f.get();
  EXPECT_FALSE(err) << err.Message();
  // Needed before front() and back(): 311 opens a WHOIS answer and 318 ends it, so a whole answer
  // has at least these two.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().Name(), "packet.311");
  EXPECT_EQ(events.back().Name(), "packet.318");
  // The render tag carries the type of the batch, not the server's reference for it. A missing tag
  // makes at() throw, which fails the test as well.
  for (const auto& e : events) EXPECT_EQ(e.RenderTags.at("batch"), "labeled-response");

  // "+typing" from one client to the other.
  ASSERT_FALSE(alice.client->SendTyping("bob", "active"));
  auto typing = bob.Await("packet.tagmsg");
  ASSERT_TRUE(typing);
  EXPECT_EQ(typing->Tags.at("+typing"), "active");
  EXPECT_EQ(typing->Nick, "alice");
  EXPECT_FALSE(bob.client->Query("alice")) << "a TAGMSG opens no query";

  // MONITOR sees the peer come and go.
  EXPECT_TRUE(alice.client->Online().empty());
  {
    RawIrcClient peer(server.Port(), "peer");
    ASSERT_TRUE(peer.Registered());
    EXPECT_TRUE(eventually([&] { return alice.client->Online() == Nicks{"peer"}; }));
    // An explicit QUIT, since peer is destroyed only at the end of the block, after the check that
    // it has gone offline.
    peer.Send("QUIT :bye");
    EXPECT_TRUE(eventually([&] { return alice.client->Online().empty(); }));
  }

  // History replayed in a batch on join, shown but changing nothing: the
  // replayed lines are alice's, and bob's list is the channel's as it is.
  alice.client->Send("JOIN #h");
  ASSERT_TRUE(alice.Await("packet.366"));
  // Keeps up to 10 lines for at most one day. Alice may set it because she created the channel and
  // so is its operator.
  alice.client->Send("MODE #h +H 10:1d");
  ASSERT_TRUE(alice.Await("packet.mode", [](const Event& e) { return e.Arg(0) == "#h"; }));
  alice.client->Send("PRIVMSG #h :first");
  alice.client->Send("PRIVMSG #h :second");
  // Alice and bob use separate connections with no common order, so bob joins only after her last
  // line has shown up; otherwise his JOIN could overtake it.
  ASSERT_TRUE(alice.Seen("packet.privmsg", [](const Event& e) { return e.Text == "second"; }));
  bob.client->Send("JOIN #h");
  auto replayed = bob.Await("packet.privmsg", [](const Event& e) { return e.Text == "second"; });
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->RenderTags.at("batch"), "chathistory");
  EXPECT_FALSE(replayed->MsgID().empty());
  ASSERT_EQ(replayed->Targets().size(), 1u);
  EXPECT_EQ(replayed->Targets()[0]->Name(), "#h");
  EXPECT_TRUE(bob.Await("packet.batch"));
  EXPECT_EQ(roster(bob, "#h"), (Nicks{"alice", "bob"}));

  // SETNAME reaches the user's channels.
  alice.client->Send("SETNAME :Alice Liddell");
  auto setname = bob.Await("packet.setname");
  ASSERT_TRUE(setname);
  ASSERT_EQ(setname->Targets().size(), 1u);
  EXPECT_EQ(setname->Targets()[0]->Name(), "#h");
}

TEST(IRCv3InspIRCd, NetsplitAndRejoinKeepTheListsRight) {
  testing::InspIRCdPair pair(inspircdOptions());
  ASSERT_TRUE(pair.Link()) << pair.A().LogText();
  LiveClient alice(v3Config("alice", {"batch"}));
  // Alice and carol sit on server A, bob on B. A split therefore takes bob alone out of alice's
  // list, and carol shows that local users stay.
  ASSERT_FALSE(alice.client->Connect(pair.A().Address(), false));
  ASSERT_TRUE(alice.Await("hook.ready", readyTimeout));
  RawIrcClient bob(pair.B().Port(), "bob");
  RawIrcClient carol(pair.A().Port(), "carol");
  ASSERT_TRUE(bob.Registered());
  ASSERT_TRUE(carol.Registered());
  alice.client->Send("JOIN #s");
  ASSERT_TRUE(alice.Await("packet.366"));
  bob.Send("JOIN #s");
  carol.Send("JOIN #s");
  ASSERT_TRUE(eventually([&] { return roster(alice, "#s") == Nicks{"alice", "bob", "carol"}; }));

  ASSERT_TRUE(pair.Split());
  auto quit = alice.Await("packet.quit", [](const Event& e) { return e.Nick == "bob"; });
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->Text, "a.irc.test b.irc.test");
  EXPECT_FALSE(quit->RenderTags.contains("batch")) << "InspIRCd 3 sends no netsplit batch";
  EXPECT_EQ(roster(alice, "#s"), (Nicks{"alice", "carol"}));

  // Bob never left server B or #s, so linking again brings him back to alice as a JOIN, without
  // him sending one.
  ASSERT_TRUE(pair.Link());
  ASSERT_TRUE(alice.Await("packet.join", [](const Event& e) { return e.Nick == "bob"; }));
  EXPECT_EQ(roster(alice, "#s"), (Nicks{"alice", "bob", "carol"}));
}

TEST(IRCv3ZNC, OwnMessagesOfAnotherClientAndPlaybackMarked) {
  testing::InspIRCd server(inspircdOptions());
  testing::ZNCOptions zo;
  zo.Upstream = "127.0.0.1 " + std::to_string(server.Port());
  zo.Channels = {"#z"};
  testing::ZNC znc(zo);
  // The bouncer's own connection to the network.
  RawIrcClient other(server.Port(), "other");
  ASSERT_TRUE(other.Registered());
  other.Send("JOIN #z");

  // The client asks for "me", but ends up with "bouncer", the nick of the connection ZNC holds to
  // the network.
  Config cfg = v3Config("me", {"znc.in/self-message", "znc.in/batch", "batch"});
  cfg.Password = znc.LoginPassword();
  // Files a message from our own nick under its recipient: the line to "other" below must land in
  // the query "other", not in one named "bouncer".
  cfg.RouteOwnMessages = true;
  LiveClient mine(cfg);
  ASSERT_FALSE(mine.client->Connect(znc.Address(), false));
  ASSERT_TRUE(mine.Await("hook.ready", readyTimeout)) << znc.LogText();
  EXPECT_TRUE(mine.client->CapEnabled("znc.in/self-message"));
  EXPECT_FALSE(mine.client->CapEnabled("message-tags")) << "ZNC 1.8 offers no message-tags";
  ASSERT_TRUE(eventually([&] { return mine.client->Nick() == "bouncer"; }));

  // Another client of the same bouncer user writes to "other".
  RawIrcClient second(znc.Host(), znc.Port());
  second.Send("PASS " + znc.LoginPassword());
  second.Send("NICK me2");
  second.Send("USER me2 0 * :Second");
  ASSERT_TRUE(second.WaitFor(" 001 "));
  second.Send("PRIVMSG other :sent from the second client");
  auto own = mine.Await("packet.privmsg", [](const Event& e) { return e.Text == "sent from the second client"; });
  ASSERT_TRUE(own);
  // Both clients share one connection to the network, so the sender is "bouncer" and not "me2".
  EXPECT_EQ(own->Nick, "bouncer");
  ASSERT_EQ(own->Targets().size(), 1u);
  EXPECT_EQ(own->Targets()[0]->Kind(), "query");
  EXPECT_EQ(own->Targets()[0]->Name(), "other");
  EXPECT_TRUE(own->RenderTags.contains("spawned"));
  ASSERT_TRUE(other.WaitFor("sent from the second client"));

  // Channel traffic while no client of ours listens is played back, marked.
  mine.client->Disconnect();
  ASSERT_TRUE(mine.Await("client.disconnect"));
  // The second client is logged in to the same bouncer user, so it has to leave too before nobody
  // is listening.
  second.Send("QUIT");
  other.Send("PRIVMSG #z :while you were away");
  // Gives the line time to reach ZNC. If the next client attached first, it would get the line
  // live, without the playback batch.
  std::this_thread::sleep_for(500ms);
  LiveClient later(cfg);
  ASSERT_FALSE(later.client->Connect(znc.Address(), false));
  auto played = later.Await("packet.privmsg", [](const Event& e) { return e.Text == "while you were away"; });
  ASSERT_TRUE(played) << later.LastEvents();
  EXPECT_EQ(played->RenderTags.at("batch"), "znc.in/playback");
  ASSERT_EQ(played->Targets().size(), 1u);
  EXPECT_EQ(played->Targets()[0]->Name(), "#z");
}

}  // namespace
}  // namespace irc
