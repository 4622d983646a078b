// What a hostile server can try against the client, over the scripted
// loopback server: floods of senders and channels, repeated and refused
// capability listings, lines the client must refuse to send, confusing
// renames and empty names, and certificates that must be refused with the
// reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "irc/client.hpp"
#include "irc/protocol/cap_request.hpp"
#include "irc/testing/certs.hpp"
#include "irc/testing/client_harness.hpp"
#include "irc/testing/script_server.hpp"

namespace irc {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

using Steps = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The registration of TestConfig, with room in the send queue for every
// line a test queues: the fake clock never opens a new window.
Config hostileConfig() {
  Config c = testing::TestConfig();
  c.SendRate = 1000;
  return c;
}

struct Harness : testing::ClientHarness {
  explicit Harness(Config cfg = hostileConfig(), Hooks hooks = {}) : ClientHarness(std::move(cfg), std::move(hooks)) {}

  // Connected, with the registration lines read.
  void Start() { ASSERT_EQ(Connect().size(), 3u); }
  // Connected and registered as Test, with the lines sent meanwhile read.
  void Register() { ASSERT_TRUE(ClientHarness::Register()); }
  void Reconnect() {
    server.Close();
    ASSERT_TRUE(rec.Next("client.disconnect"));
    Register();
  }

  // Sends each server line and expects exactly the client's replies to it.
  void Exchange(const Steps& steps) {
    for (const auto& [line, replies] : steps) {
      SCOPED_TRACE(line);
      server.SendLine(line);
      EXPECT_EQ(server.ReadLines(replies.size()), replies);
      EXPECT_EQ(Answers(), std::vector<std::string>{});
    }
  }

  // Sends a server line and returns the event of that name that it makes.
  std::shared_ptr<Event> Feed(const std::string& raw, std::string_view name) { return Line(raw, name); }

  // Waits until the client has handled everything sent and queued so far:
  // the queue's mark reaches the server, and the server's PING comes back.
  void Sync() {
    // A fresh number for each call keeps an answer to an earlier mark from being taken for this
    // one. The two halves cover the two directions: SYNC follows the lines already queued by the
    // client, PING follows the lines already sent by the server.
    const std::string mark = std::to_string(++syncs);
    client->SendQueued("SYNC " + mark);
    EXPECT_TRUE(server.ExpectLine("SYNC " + mark));
    server.SendLine("PING :" + mark);
    EXPECT_TRUE(server.ExpectLine("PONG :" + mark));
  }

  std::vector<std::string> Texts(std::string_view name) const {
    // Gathers from the whole recording and not just from events not yet taken, so callers compare
    // counts before and after a step or check the full list.
    std::vector<std::string> out;
    for (const auto& e : rec.All())
      if (e->Name() == name) out.push_back(e->Text);
    return out;
  }

  // "kind:name" of every registered target, in registry order.
  std::vector<std::string> Order() const {
    // Status comes first in the registry in these tests, so the first query or channel is at index
    // 1.
    std::vector<std::string> out;
    for (const auto& t : client->State().Targets) out.push_back(t.Kind + ":" + t.Name);
    return out;
  }

  // Gives an empty string when there is no such target. Two failed lookups would thus compare
  // equal, so a test must check that an ID is not empty before relying on it. The name is compared
  // with its letter case.
  std::string IDOf(std::string_view kind, std::string_view name) const {
    for (const auto& t : client->State().Targets)
      if (t.Kind == kind && t.Name == name) return t.ID;
    return "";
  }

  std::vector<std::string> Roster(std::string_view channel) const {
    auto ch = client->Channel(channel);
    // An unknown channel gives one odd entry, so that it cannot pass for a channel with no
    // members.
    if (!ch) return {"(no channel)"};
    std::vector<std::string> out;
    for (const auto& u : ch->UserList().Users()) out.push_back(u.PrefixedNick);
    return out;
  }

  // The number of the last mark. It keeps counting over reconnects, so marks stay distinct for the
  // life of the harness.
  int syncs = 0;
};

// ---------------------------------------------------------------------------
// Capability listings and refusals.

TEST(HostileCaps, ListingsAndRefusals) {
  struct Case {
    std::string name;
    Steps steps;
  };
  // An asterisk after LS announces more lines, so the request waits for the line without it and
  // names keep the order of first sight. In the last case, three names less server-time leave
  // multi-prefix and away-notify, and less away-notify leave multi-prefix, whose ACK brings CAP
  // END. When a NAK leaves nothing, the client sends the empty request, and the answer to that
  // ends the negotiation, whichever names it holds.
  const std::vector<Case> cases{
      {"a listing that repeats names asks for each once",
       {{"CAP * LS :server-time multi-prefix server-time server-time multi-prefix",
         {"CAP REQ :server-time multi-prefix"}}}},
      {"repeats over continuation lines",
       {{"CAP * LS * :server-time multi-prefix", {}},
        {"CAP * LS * :multi-prefix server-time", {}},
        {"CAP * LS :server-time away-notify", {"CAP REQ :server-time multi-prefix away-notify"}}}},
      {"a later listing appends only names not asked for yet",
       {{"CAP * LS :server-time", {"CAP REQ :server-time"}},
        {"CAP * LS :away-notify server-time", {"CAP REQ :server-time away-notify"}}}},
      {"a NEW that repeats names asks for each once",
       {{"CAP Test NEW :away-notify away-notify chghost away-notify", {"CAP REQ :away-notify chghost"}}}},
      {"a NAK of the empty request ends the negotiation",
       {{"CAP * LS :server-time", {"CAP REQ :server-time"}},
        {"CAP * NAK :server-time", {"CAP REQ :"}},
        {"CAP * NAK :", {"CAP END"}},
        {"CAP * NAK :", {}}}},
      {"a NAK of everything at once",
       {{"CAP * LS :multi-prefix server-time", {"CAP REQ :multi-prefix server-time"}},
        {"CAP * NAK :multi-prefix server-time", {"CAP REQ :"}},
        {"CAP * NAK :multi-prefix server-time", {"CAP END"}}}},
      {"a NAK of names never asked for after the empty request",
       {{"CAP * LS :server-time", {"CAP REQ :server-time"}},
        {"CAP * NAK :server-time", {"CAP REQ :"}},
        {"CAP * NAK :sasl", {"CAP END"}}}},
      {"an ACK of the empty request ends the negotiation",
       {{"CAP * LS :server-time", {"CAP REQ :server-time"}},
        {"CAP * NAK :server-time", {"CAP REQ :"}},
        {"CAP * ACK :", {"CAP END"}}}},
      {"a NAK of part re-requests the rest, an ACK of it ends",
       {{"CAP * LS :multi-prefix server-time away-notify", {"CAP REQ :multi-prefix server-time away-notify"}},
        {"CAP * NAK :server-time", {"CAP REQ :multi-prefix away-notify"}},
        {"CAP * NAK :away-notify", {"CAP REQ :multi-prefix"}},
        {"CAP * ACK :multi-prefix", {"CAP END"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The names asked for carry over from one listing to the next on a connection, so every case
    // needs a client and server of its own.
    Harness h;
    h.Start();
    h.Exchange(c.steps);
  }
}

// Checks that repeated listings neither lengthen the request nor go unanswered. An offer holds 20
// times 4 names, yet the request names 3: duplicates collapse, and sasl is not asked for under
// this configuration.
TEST(HostileCaps, AThousandListingsMakeAThousandShortRequests) {
  Harness h;
  h.Start();
  std::string offer;
  for (int i = 0; i < 20; ++i) offer += "server-time multi-prefix away-notify sasl=PLAIN ";
  // All the listings go out before a reply is read, so the client works through them as a backlog.
  for (int i = 0; i < 1000; ++i) h.server.SendLine("CAP * LS :" + offer);
  const auto lines = h.server.ReadLines(1000);
  ASSERT_EQ(lines.size(), 1000u);
  for (const auto& line : lines) ASSERT_EQ(line, "CAP REQ :server-time multi-prefix away-notify");
  // After the thousandth request there must be no further one.
  EXPECT_TRUE(h.server.Silent(100ms));
}

// Runs the same refusal on two connections of one client. If the note that the empty request was
// sent outlived the first connection, the second would miss its "CAP REQ :".
TEST(HostileCaps, TheEmptyRequestIsSentOncePerConnection) {
  Harness h;
  h.Start();
  h.Exchange({{"CAP * LS :server-time", {"CAP REQ :server-time"}},
              {"CAP * NAK :server-time", {"CAP REQ :"}},
              {"CAP * NAK :", {"CAP END"}}});
  h.server.Close();
  ASSERT_TRUE(h.rec.Next("client.disconnect"));
  // Start and not Register: the exchange has to take place while the registration is still open,
  // since CAP END belongs to that phase.
  h.Start();
  h.Exchange({{"CAP * LS :server-time", {"CAP REQ :server-time"}},
              {"CAP * NAK :server-time", {"CAP REQ :"}},
              {"CAP * NAK :", {"CAP END"}}});

  // After registration a refused request is retried as before, but an empty
  // one is not repeated, and no CAP END follows.
  h.server.SendLine(":irc.test 001 Test :Welcome");
  // The welcome makes the client send WHO. It must be read here, or Exchange would take it for the
  // first reply.
  ASSERT_TRUE(h.server.ExpectLine("WHO Test"));
  h.server.SendLine(":irc.test 422 Test :MOTD File is missing");
  // The 422 reply closes the welcome, and waiting for the ready event makes sure that the refusals
  // below meet a fully registered client.
  ASSERT_TRUE(h.rec.Next("hook.ready"));
  h.Exchange({{"CAP Test NEW :away-notify", {"CAP REQ :away-notify"}},
              {"CAP Test NAK :away-notify", {}},
              {"CAP Test NAK :", {}}});
}

TEST(HostileCaps, RequestsAreSplitToFitTheLine) {
  // Names as long as the line allows: "CAP REQ :" leaves 501 bytes.
  auto name = [](char c, std::size_t n) { return std::string(n, c); };
  struct Case {
    std::string label;
    std::vector<std::string> names;
    std::vector<std::string> lines;
  };
  // The prefix takes 9 bytes, so two names of 250 with a space make 9 + 250 + 1 + 250 = 510 and
  // share a line, while 250 and 251 make 511 and are split. The name of 600 is still sent, over
  // the limit, and x and y are not joined around it because the order of names is kept.
  const std::vector<Case> cases{
      {"none", {}, {}},
      {"the usual request", {"server-time", "multi-prefix"}, {"CAP REQ :server-time multi-prefix"}},
      {"exactly 510 bytes", {name('a', 250), name('b', 250)}, {"CAP REQ :" + name('a', 250) + " " + name('b', 250)}},
      {"one byte more", {name('a', 250), name('b', 251)}, {"CAP REQ :" + name('a', 250), "CAP REQ :" + name('b', 251)}},
      {"a name that cannot fit goes alone",
       {"x", name('c', 600), "y"},
       {"CAP REQ :x", "CAP REQ :" + name('c', 600), "CAP REQ :y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(detail::CapRequestLines(c.names), c.lines);
  }

  // Many names: every line fits and the names come in order, once each.
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back("cap-" + std::to_string(i));
  // Undoes the split: the 9 bytes of "CAP REQ :" are cut from each line and the space lost at each
  // break is put back. The result equals the plain join only if no name was dropped, repeated or
  // moved.
  std::string joined;
  for (const auto& line : detail::CapRequestLines(many)) {
    ASSERT_LE(line.size(), 510u);
    ASSERT_TRUE(line.starts_with("CAP REQ :"));
    if (!joined.empty()) joined += ' ';
    joined += line.substr(9);
  }
  std::string expected;
  for (const auto& n : many) expected += (expected.empty() ? "" : " ") + n;
  EXPECT_EQ(joined, expected);
}

// ---------------------------------------------------------------------------
// Floods of private senders and of channels: the registry stays exact.

TEST(HostileRegistry, ManySendersEachOpenOneQueryInArrivalOrder) {
  Harness h;
  h.Register();
  constexpr int n = 3000;
  std::string burst;
  // The line ends are written out because the whole burst goes to the server's Send as one string.
  for (int i = 0; i < n; ++i) burst += ":u" + std::to_string(i) + "!u@h PRIVMSG Test :hi\r\n";
  h.server.Send(burst);
  h.server.Send(burst);  // the same senders again open nothing new
  h.Sync();
  const auto order = h.Order();
  // The extra entry is Status at index 0, so sender i is expected at index i + 1.
  ASSERT_EQ(order.size(), n + 1u);
  for (int i = 0; i < n; ++i) ASSERT_EQ(order[i + 1], "query:u" + std::to_string(i));
  // The order above comes from the list of targets; this checks that lookup by name finds the same
  // queries.
  for (int i = 0; i < n; ++i) ASSERT_TRUE(h.client->Query("u" + std::to_string(i))) << i;

  // Removal fills the gap with the last; lookups follow every move.
  ASSERT_FALSE(h.client->RemoveTarget(h.client->Query("u0")).second);
  // With u0 gone from index 1, the last query, u2999, takes its place and nothing else moves.
  EXPECT_EQ(h.Order()[1], "query:u" + std::to_string(n - 1));
  EXPECT_FALSE(h.client->Query("u0"));
  // The moved query must still be found under its own name, which fails if the lookup keeps its
  // old position.
  EXPECT_EQ(h.client->Query("u" + std::to_string(n - 1))->Name(), "u" + std::to_string(n - 1));
  h.Feed(":u5!u@h NICK renamed", "packet.nick");
  EXPECT_FALSE(h.client->Query("u5"));
  ASSERT_TRUE(h.client->Query("renamed"));
  // The rename has freed the name u5, so a new message from u5 opens a second query at the end and
  // does not land in the renamed one.
  h.Feed(":u5!u@h PRIVMSG Test :again", "packet.privmsg");
  EXPECT_EQ(h.client->Query("u5")->Name(), "u5");
  EXPECT_EQ(h.Order().back(), "query:u5");
}

TEST(HostileRegistry, QuitsAndNicksAmongManyQueriesReachTheirTargetsInOrder) {
  Harness h;
  h.Register();
  h.Feed(":Test!t@h JOIN #a", "packet.join");
  h.Feed(":bob!b@h JOIN #a", "packet.join");
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += ":u" + std::to_string(i) + "!u@h PRIVMSG Test :hi\r\n";
  h.server.Send(burst);
  h.Feed(":bob!b@h PRIVMSG Test :hi", "packet.privmsg");
  h.Feed(":Test!t@h JOIN #b", "packet.join");
  h.Feed(":bob!b@h JOIN #b", "packet.join");
  auto nick = h.Feed(":bob!b@h NICK robert", "packet.nick");
  EXPECT_THAT(testing::AttachedTargets(*nick), ElementsAre("channel:#a", "query:robert", "channel:#b"));
  auto quit = h.Feed(":robert!b@h QUIT :bye", "packet.quit");
  EXPECT_THAT(testing::AttachedTargets(*quit), ElementsAre("channel:#a", "query:robert", "channel:#b"));
  // A stranger concerns no target: the event goes where every such one goes.
  EXPECT_THAT(testing::AttachedTargets(*h.Feed(":stranger!s@h QUIT :bye", "packet.quit")),
              ElementsAre("status:Status"));
  auto own = h.Feed(":Test!t@h NICK Tester", "packet.nick");
  EXPECT_THAT(testing::AttachedTargets(*own), ElementsAre("status:Status", "channel:#a", "channel:#b"));
}

TEST(HostileRegistry, TheQueryCapSendsNewPeersToStatus) {
  Config cfg = hostileConfig();
  cfg.MaxQueries = 2;
  Harness h(cfg);
  h.Register();
  h.Feed(":a!u@h PRIVMSG Test :1", "packet.privmsg");
  h.Feed(":b!u@h PRIVMSG Test :2", "packet.privmsg");
  auto beyond = h.Feed(":c!u@h PRIVMSG Test :3", "packet.privmsg");
  // With a and b open the limit of 2 is reached, so the message from c is not lost but goes to
  // Status, and no target is marked as spawned.
  ASSERT_EQ(beyond->Targets().size(), 1u);
  EXPECT_EQ(beyond->Targets()[0], h.client->Status());
  EXPECT_FALSE(beyond->RenderTags.count("spawned"));
  // The limit concerns new queries: a peer whose query is already open keeps reaching it.
  auto known = h.Feed(":a!u@h PRIVMSG Test :4", "packet.privmsg");
  EXPECT_EQ(known->Targets().at(0), h.client->Query("a"));
  EXPECT_THAT(h.Order(), ElementsAre("status:Status", "query:a", "query:b"));
  // A closed query makes room again.
  h.client->RemoveTarget(h.client->Query("a"));
  h.Feed(":c!u@h PRIVMSG Test :5", "packet.privmsg");
  // Removing a moves b, the last, into its place, and c is then added behind it.
  EXPECT_THAT(h.Order(), ElementsAre("status:Status", "query:b", "query:c"));
}

TEST(HostileRegistry, ForcedJoinsEachMakeOneChannel) {
  Harness h;
  h.Register();
  constexpr int n = 3000;
  std::string burst;
  for (int i = 0; i < n; ++i) burst += ":Test!t@h JOIN #c" + std::to_string(i) + "\r\n";
  h.server.Send(burst);
  // The PART removes #c0 from index 1 and the last channel, #c2999, fills the gap. The JOIN then
  // adds #c0 at the end, so the total is again 3000 channels plus Status.
  h.server.Send(":Test!t@h PART #c0\r\n:Test!t@h JOIN #c0\r\n");
  h.Sync();
  const auto order = h.Order();
  ASSERT_EQ(order.size(), n + 1u);
  EXPECT_EQ(order[1], "channel:#c" + std::to_string(n - 1));  // moved into #c0's place
  EXPECT_EQ(order.back(), "channel:#c0");
  // A sample of 31 channels, from #c0 to #c2910, is enough to show that a forced join puts our own
  // nick in the roster.
  for (int i = 0; i < n; i += 97) EXPECT_THAT(h.Roster("#c" + std::to_string(i)), ElementsAre("Test")) << i;
  h.Feed(":irc.test 353 Test = #c7 :Test @alice bob", "packet.353");
  h.Feed(":irc.test 366 Test #c7 :End of /NAMES list", "packet.366");
  // Test was a member before the names list repeated it and must appear once. The operator comes
  // first, and bob before Test shows that the order ignores letter case.
  EXPECT_THAT(h.Roster("#c7"), ElementsAre("@alice", "bob", "Test"));
}

// ---------------------------------------------------------------------------
// Lines the client refuses to send.

TEST(HostileSend, RefusedLinesAreReportedAndLongOnesStopAtTheLimit) {
  const std::string limit(65536 - 13, 'x');  // "PRIVMSG #a :" and one more byte make 65,536
  struct Case {
    std::string label;
    std::string line;
    bool queued;
    Error err;             // of Send
    std::string reported;  // the "error.send" text; empty: none
    bool out;              // the line reaches the server
  };
  // In the tags case, "@t=1 " adds 5 bytes and substr(5) takes 5 away, so the line is 5 + 12 +
  // 65,518 + 2 = 65,537 bytes and is refused. The NUL case gives its length, 15, because a string
  // built from the literal alone would end at the NUL. Send returns its error to the caller, while
  // SendQueued has no result and reports through an event.
  const std::vector<Case> cases{
      {"65,536 bytes go out", "PRIVMSG #a :" + limit + "y", false, {}, "", true},
      {"the line end is not counted", "PRIVMSG #a :" + limit + "y\r\n", false, {}, "", true},
      {"65,537 bytes are refused", "PRIVMSG #a :" + limit + "yz", false, ErrLineTooLong, "", false},
      {"tags count", "@t=1 PRIVMSG #a :" + limit.substr(5) + "yz", false, ErrLineTooLong, "", false},
      {"a line break inside is refused", "PRIVMSG #a :x\r\nQUIT", false, ErrInvalidLine, "", false},
      {"queued: 65,536 bytes go out", "PRIVMSG #a :" + limit + "y", true, {}, "", true},
      {"queued: 65,537 bytes are reported", "PRIVMSG #a :" + limit + "yz", true, {}, "irc: line too long", false},
      {"queued: a NUL inside is reported",
       std::string("PRIVMSG #a :x\0y", 15),
       true,
       {},
       "irc: line contains CR, LF or NUL",
       false},
  };
  Harness h;
  h.Register();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The recording grows over the cases, so each one is judged by how many errors it adds.
    const auto before = h.Texts("error.send").size();
    if (c.queued) {
      h.client->SendQueued(c.line);
    } else {
      EXPECT_EQ(h.client->Send(c.line), c.err);
    }
    // The server reads lines without their ends, so the expected line loses its trailing CR and LF
    // too.
    std::string expectOut = c.line;
    while (!expectOut.empty() && (expectOut.back() == '\n' || expectOut.back() == '\r')) expectOut.pop_back();
    if (c.out) {
      EXPECT_TRUE(h.server.ExpectLine(expectOut));
    }
    // A queued line is refused some time after SendQueued returns. Without this wait the count
    // could be taken before the error event arrives.
    h.Sync();
    const auto texts = h.Texts("error.send");
    if (c.reported.empty()) {
      // This also covers lines refused by Send: the returned error is the whole report and no
      // event follows.
      EXPECT_EQ(texts.size(), before);
    } else {
      ASSERT_EQ(texts.size(), before + 1);
      EXPECT_EQ(texts.back(), c.reported);
    }
  }

  // While disconnected, queued lines go nowhere without a word.
  h.server.Close();
  ASSERT_TRUE(h.rec.Next("client.disconnect"));
  EXPECT_EQ(h.client->Send("PRIVMSG #a :x"), ErrNoConnection);
  h.client->SendQueued("PRIVMSG #a :lost");
  h.client->SendQueued("PRIVMSG #a :" + limit + "yz");  // refused whatever the connection
  ASSERT_TRUE(h.rec.Next("error.send"));
  h.Register();
  h.Sync();
  // Two errors come from the queued cases of the table and the third from the long line queued
  // while disconnected. The short line lost at that time adds none.
  EXPECT_EQ(h.Texts("error.send"),
            (std::vector<std::string>{"irc: line too long", "irc: line contains CR, LF or NUL", "irc: line too long"}));
}

TEST(HostileSend, WhatWaitsToBeSentIsBoundedAndCounted) {
  // Rate 1: the line that opens a window leaves, the others wait for a
  // second the fake clock brings only when told.
  Config cfg = testing::TestConfig();
  cfg.SendRate = 1;
  Hooks hooks;
  hooks.maxSendBacklog = 1000;
  Harness h(cfg, hooks);
  h.Register();
  const std::string line = "PRIVMSG #a :" + std::string(88, 'x');  // 102 bytes with CR LF
  // Whatever registration queued leaves first, behind a mark through the
  // queue; a second after the mark's window the line opens one of its own.
  h.client->SendQueued("SYNC queued");
  bool marked = false;
  for (int i = 0; i < 100 && !marked; ++i) {
    h.clock->Advance(1s);
    marked = h.server.ExpectLine("SYNC queued", 100ms);
  }
  ASSERT_TRUE(marked);
  h.clock->Advance(1s);
  h.client->SendQueued(line);
  EXPECT_TRUE(h.server.ExpectLine(line));
  for (int i = 0; i < 100 && h.client->SendBacklog() != 0; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 19; ++i) h.client->SendQueued(line);
  // 9 lines fit in 1,000 bytes; the 10 after them are refused, each reported
  // (one more when a line on its way out still counts).
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(h.rec.Next("error.send"));
  EXPECT_LE(h.client->SendBacklog(), 9u * 102);
  EXPECT_GE(h.client->SendBacklog(), 8u * 102);
  EXPECT_THAT(h.Texts("error.send"), ::testing::Each(std::string("irc: send queue full")));
  EXPECT_EQ(h.client->Send(line + std::string(200, 'x')), ErrSendQueueFull);
  EXPECT_LE(h.Texts("error.send").size(), 11u) << "Send returns its refusal";

  // As the queue drains, what waits shrinks and lines are taken again.
  h.clock->Advance(1s);
  EXPECT_TRUE(h.server.ExpectLine(line));
  EXPECT_EQ(h.client->Send("PRIVMSG #a :direct"), Error());
  EXPECT_TRUE(h.server.ExpectLine("PRIVMSG #a :direct"));
  EXPECT_LT(h.client->SendBacklog(), 9u * 102);

  // Without a connection, the write buffer is gone and the queue drains
  // into nothing at its rate.
  h.server.Close();
  ASSERT_TRUE(h.rec.Next("client.disconnect"));
  for (int i = 0; i < 500 && h.client->SendBacklog() != 0; ++i) {
    h.clock->Advance(1s);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(h.client->SendBacklog(), 0u);
}

// ---------------------------------------------------------------------------
// Floods of what the client keeps: each store stops at its bound, and says
// so once per connection.

TEST(HostileLimits, EndlessISupportKeysStopAtTheBound) {
  Harness h;
  for (int connection = 0; connection < 2; ++connection) {
    if (connection == 0)
      h.Register();
    else
      h.Reconnect();
    const std::size_t before = h.Texts("error.limit").size();
    for (int line = 0; line < 100; ++line) {
      std::string l = ":srv 005 Test";
      for (int k = 0; k < 15; ++k) l += " K" + std::to_string(line * 15 + k) + "=v";
      h.server.SendLine(l + " :are supported by this server");
    }
    h.Sync();
    const auto texts = h.Texts("error.limit");
    ASSERT_EQ(texts.size(), before + 1) << "one event per connection";
    EXPECT_EQ(texts.back(), "isupport: more than 1024 parameters or 1048576 bytes; later ones are not stored");
    const auto state = h.client->ISupport().State();
    EXPECT_EQ(state.Raw->size(), isupport::ISupport::MaxKeys);
    EXPECT_EQ(state.Raw->count("CHANTYPES"), 1u) << "what came first stays";
  }
}

TEST(HostileLimits, EndlessCapabilityListingsAndAcknowledgementsStopAtTheirBounds) {
  Harness h;
  h.Register();
  // Lines of distinct valued capabilities, from a fresh start each time.
  int next = 0;
  auto flood = [&](std::string_view sub, bool valued) {
    for (int line = 0; line < 100; ++line) {
      std::string l = "CAP * " + std::string(sub) + (sub == "LS" ? " * :" : " :");
      for (int k = 0; k < 20; ++k) l += "x" + std::to_string(next++) + (valued ? "=v " : " ");
      h.server.SendLine(l);
    }
  };
  auto limits = [&] { return h.Texts("error.limit"); };
  flood("LS", true);
  h.server.SendLine("CAP * LS :server-time");
  h.Sync();
  EXPECT_THAT(limits(), ElementsAre("cap listing: more than 1024 capabilities listed; the rest is not read"));
  EXPECT_EQ(h.client->CapData("x1023"), "v");
  EXPECT_EQ(h.client->CapData("x1024"), "");

  flood("ACK", false);
  h.Sync();
  EXPECT_EQ(limits().size(), 2u);
  EXPECT_EQ(limits().back(), "cap ack: more than 1024 names acknowledged without a request; the rest is not stored");
  EXPECT_TRUE(h.client->CapEnabled("x3000"));
  EXPECT_FALSE(h.client->CapEnabled("x3500"));

  // The next connection lists anew, but the data of every connection is kept:
  // its bound is reached now, and each limit is told again once.
  h.Reconnect();
  flood("LS", true);
  flood("LS", true);
  h.Sync();
  const auto told = limits();
  ASSERT_EQ(told.size(), 4u);
  EXPECT_THAT(
      std::vector<std::string>(told.begin() + 2, told.end()),
      ::testing::UnorderedElementsAre("cap listing: more than 1024 capabilities listed; the rest is not read",
                                      "cap data: more than 1024 values or 1048576 bytes; later ones are not stored"));
  EXPECT_EQ(h.client->CapData("x1023"), "v") << "what was stored stays";
}

// ---------------------------------------------------------------------------
// Renames and empty names.

TEST(HostileNames, RenameOntoAnOpenQueryLeavesOneQuery) {
  Harness h;
  h.Register();
  h.Feed(":alice!a@h PRIVMSG Test :old alice", "packet.privmsg");
  h.Feed(":bob!b@h PRIVMSG Test :bob", "packet.privmsg");
  // Taken before the rename, as it is the evidence for which of the two queries survives.
  const std::string bobID = h.IDOf("query", "bob");
  const auto bob = h.client->Query("bob");
  ASSERT_FALSE(bobID.empty());

  // The renamed peer's query wins: the earlier query named alice goes away, and bob's keeps its ID
  // and its object under the new name.
  auto nick = h.Feed(":bob!b@h NICK alice", "packet.nick");
  EXPECT_THAT(h.Order(), ElementsAre("status:Status", "query:alice"));
  EXPECT_EQ(h.IDOf("query", "alice"), bobID);
  EXPECT_EQ(h.client->Query("alice"), bob);
  EXPECT_EQ(nick->TargetID(bob.get()), bobID);
  // The event names the surviving query alone, so handlers are not handed the one that was
  // removed.
  ASSERT_EQ(nick->Targets().size(), 1u);
  EXPECT_EQ(nick->Targets()[0], bob);

  // The peer's next message reaches the renamed query.
  auto msg = h.Feed(":alice!b@h PRIVMSG Test :still bob", "packet.privmsg");
  EXPECT_EQ(msg->TargetID(bob.get()), bobID);
}

TEST(HostileNames, EmptyNamesOpenNothingAndAreNeverRejoined) {
  // These lines lack a channel name or a sender's nick. Each must still produce its event, which
  // Feed waits for, but must not add a target. The \001 bytes delimit a CTCP message, hence the
  // different event name in the last one.
  const std::vector<std::pair<std::string, std::string>> lines{
      {":Test!t@h JOIN :", "packet.join"},
      {":Test!t@h JOIN", "packet.join"},
      {"PRIVMSG Test :no source", "packet.privmsg"},
      {":!u@h PRIVMSG Test :empty nick", "packet.privmsg"},
      {":!u@h NOTICE Test :empty nick", "packet.notice"},
      {"PRIVMSG Test :\001ACTION no source\001", "ctcp.action"},
  };
  Harness h;
  h.Register();
  // One properly named channel gives the reconnect below something to rejoin.
  h.Feed(":Test!t@h JOIN #a", "packet.join");
  for (const auto& [line, name] : lines) {
    SCOPED_TRACE(line);
    h.Feed(line, name);
    EXPECT_THAT(h.Order(), ElementsAre("status:Status", "channel:#a"));
  }
  h.Reconnect();
  EXPECT_TRUE(h.server.ExpectLine("JOIN #a"));
  h.Sync();
}

TEST(HostileNames, OwnNickOntoAStaleMemberReplacesIt) {
  Harness h;
  h.Register();
  h.Feed(":Test!t@h JOIN #a", "packet.join");
  h.Feed(":irc.test 353 Test = #a :@Test +alice bob", "packet.353");
  h.Feed(":Test!t@h JOIN #b", "packet.join");
  h.Feed(":irc.test 353 Test = #b :Test @alice", "packet.353");
  // Both rosters already hold an alice when our nick becomes alice. Our own entry replaces that
  // one and keeps its own prefix: in #a we were operator and stay "@alice" although the old entry
  // had "+", and in #b we had none and do not inherit its "@".
  h.Feed(":Test!t@h NICK alice", "packet.nick");
  EXPECT_EQ(h.client->Nick(), "alice");
  EXPECT_THAT(h.Roster("#a"), ElementsAre("@alice", "bob"));
  EXPECT_THAT(h.Roster("#b"), ElementsAre("alice"));
  // A change of letter case only is no stale member.
  h.Feed(":alice!t@h NICK Alice", "packet.nick");
  // Ignoring case, the old and new nick are the same, so removing a member by the new name would
  // delete our own entry. It must stay, with its prefix.
  EXPECT_THAT(h.Roster("#a"), ElementsAre("@Alice", "bob"));
}

// ---------------------------------------------------------------------------
// Refused certificates say why.

// A certificate for 127.0.0.1 signed with its own key.
testing::ScriptServer::TlsFiles selfSigned(const std::string& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means version 3, the version that allows the extension added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day from now, so that the dates cannot be the reason for the
  // refusal.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer equals the subject, which together with the signature by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject for the same reason.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  // The certificate takes a copy of the extension, so ours is freed right after. The -1 appends it
  // at the end.
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it.
  X509_sign(cert, key, EVP_sha256());
  testing::ScriptServer::TlsFiles files{dir + "/self.pem", dir + "/self.key"};
  FILE* f = std::fopen(files.certFile.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(files.keyFile.c_str(), "w");
  // No cipher is given, so the key is written unencrypted and can be loaded without a passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

TEST(HostileTls, RefusalsGiveTheReason) {
  const auto good = testing::MakeCertificates();
  testing::CertificateOptions expiredOptions;
  // A negative lifetime puts the end of validity in the past.
  expiredOptions.Days = -1;
  const auto expired = testing::MakeCertificates(expiredOptions);
  testing::CertificateOptions otherOptions;
  otherOptions.Names = {"other.example"};
  const auto other = testing::MakeCertificates(otherOptions);
  const auto self = selfSigned(good.Dir);

  struct Case {
    std::string label;
    testing::ScriptServer::TlsFiles served;
    std::string trusted;  // the CA file the client trusts
    std::string host;
    std::string reason;
  };
  // The cases vary the served certificate, the trusted CA and the host to single out one reason.
  // The certificate for other.example has the wrong name throughout, but under a CA that did not
  // sign it the unknown issuer is what gets reported. Once its own CA is trusted, the host decides
  // between the address and the host name message.
  const std::vector<Case> cases{
      {"expired", {expired.CertFile, expired.KeyFile}, expired.CaFile, "127.0.0.1", "certificate has expired"},
      {"unknown issuer",
       {other.CertFile, other.KeyFile},
       good.CaFile,
       "127.0.0.1",
       "unable to get local issuer certificate"},
      {"address mismatch", {other.CertFile, other.KeyFile}, other.CaFile, "127.0.0.1", "IP address mismatch"},
      {"host name mismatch", {other.CertFile, other.KeyFile}, other.CaFile, "localhost", "hostname mismatch"},
      {"self-signed", self, good.CaFile, "127.0.0.1", "self-signed certificate"},
  };
  const char* saved = std::getenv("SSL_CERT_FILE");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards the
  // pointer serves only to tell whether the variable was set at all.
  const std::string savedValue = saved ? saved : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // OpenSSL takes its default CA file from this variable, so it is set before the client is
    // created and connects.
    setenv("SSL_CERT_FILE", c.trusted.c_str(), 1);
    testing::ScriptServer server(c.served);
    auto client = New(Context::Background(), testing::TestConfig());
    const std::string address = c.host + ":" + std::to_string(server.Port());
    Error err;
    // A TLS handshake needs both ends at work at once, so Connect runs on its own thread while
    // this one accepts.
    std::jthread dialer([&] { err = client->Connect(address, true); });
    EXPECT_FALSE(server.Accept());
    // The error is written by the dialing thread and may be read only after the join.
    dialer.join();
    EXPECT_EQ(err.Message(), "tls handshake " + address + ": certificate verify failed: " + c.reason);
    client->Destroy();
  }
  // An unset variable is removed again and not set to an empty string, so later tests in this
  // process find the environment as it was.
  if (saved)
    setenv("SSL_CERT_FILE", savedValue.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace irc
