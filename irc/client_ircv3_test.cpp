// The IRCv3 extensions beyond the library's own capabilities, against the
// scripted loopback server: capabilities, batches, labeled requests, tags,
// TAGMSG, message IDs, own messages, MONITOR, bot mode and setname.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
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
using testing::AttachedTargets;
using Lines = std::vector<std::string>;

// Default tokens for Register's 005 line. Tests that need more, such as MONITOR=10 or BOT=B,
// append them with a leading space, since the string is pasted into the line as it stands.
constexpr const char* isupport = "CHANTYPES=# PREFIX=(ov)@+ CHANMODES=beI,k,l,imnpst";

Config v3Config(std::vector<std::string> caps) {
  Config c = testing::TestConfig();
  c.Caps = std::move(caps);
  return c;
}

// Scripts the server's side of a registration and offers readers for what the client made of it.
// Register has to come before Join, and it consumes the lines the client sends while registering,
// so that a test's next ReadLine sees what the test itself caused.
struct Harness : testing::ClientHarness {
  explicit Harness(Config cfg = testing::TestConfig(), Hooks hooks = {}) : ClientHarness(std::move(cfg), hooks) {}

  // Registers offering caps (all granted) and isupport; returns the CAP REQ.
  std::string Register(const std::string& caps, const std::string& params = isupport) {
    // Without a password handleConnect sends three lines: CAP LS 302, NICK and USER.
    EXPECT_EQ(Connect().size(), 3u);
    server.SendLine(":irc.test CAP * LS :" + caps);
    auto req = server.ReadLine();
    EXPECT_TRUE(req);
    if (!req) return "";
    // When nothing on offer is wanted the client answers with CAP END directly, and there is
    // nothing to acknowledge.
    if (req->starts_with("CAP REQ :")) {
      // "CAP REQ :" is 9 characters, so "CAP REQ :batch" is acknowledged as "batch". The grant
      // repeats the request exactly.
      server.SendLine(":irc.test CAP * ACK :" + req->substr(9));
      EXPECT_EQ(server.ReadLine(), "CAP END");
    }
    server.SendLine(":irc.test 001 Test :Welcome");
    // handleWelcome's own WHO; left unread it would turn up as the first line a test reads.
    EXPECT_EQ(server.ReadLine(), "WHO Test");
    // The tokens go out before the 422 that ends the welcome, so that what the client does on
    // becoming ready, such as sending MONITOR or the bot mode, can already depend on them.
    server.SendLine(":irc.test 005 Test " + params + " :are supported");
    server.SendLine(":irc.test 422 Test :No MOTD");
    EXPECT_TRUE(rec.Next("hook.ready"));
    return *req;
  }
  // The names should include Test, as a server's reply does, because the roster checks expect it.
  // Waiting for packet.366 keeps a test from looking at the roster before the list is in.
  void Join(const std::string& channel, const std::string& names) {
    server.SendLine(":Test!u@h JOIN " + channel);
    server.SendLine(":irc.test 353 Test = " + channel + " :" + names);
    Line(":irc.test 366 Test " + channel + " :End", "packet.366");
  }
  // Sorted by byte value, so "Test" comes before "alice". An unknown channel gives the same empty
  // list as a channel without users.
  std::vector<std::string> Roster(const std::string& channel) {
    std::vector<std::string> out;
    if (auto ch = client->Channel(channel))
      for (const auto& u : ch->UserList().Users()) out.push_back(u.Nick);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Tag(const Event& e, const std::string& key) {
    auto it = e.RenderTags.find(key);
    return it == e.RenderTags.end() ? "<none>" : it->second;
  }
};

TEST(IRCv3Caps, ExtrasFollowTheLibrarysOwnBeforeSasl) {
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    std::vector<std::string> ls;  // listing lines, the last without "*"
    std::string req;
  };
  // In the second case multi-prefix and server-time lead although the server lists them among the
  // rest. The extras follow in the server's order, not the configured one, and batch is asked for
  // without being configured because labeled-response needs it.
  const std::vector<Case> cases = {
      {"none configured: as today",
       {},
       {"labeled-response batch multi-prefix message-tags server-time"},
       "CAP REQ :multi-prefix server-time"},
      {"server order, labeled-response brings batch",
       {"message-tags", "labeled-response"},
       {"labeled-response batch multi-prefix message-tags server-time"},
       "CAP REQ :multi-prefix server-time labeled-response batch message-tags"},
      {"the library's own names and sasl in the list change nothing",
       {"multi-prefix", "sasl", "setname"},
       {"sasl setname multi-prefix"},
       "CAP REQ :multi-prefix setname"},
      {"not offered: not asked", {"draft/chathistory"}, {"multi-prefix"}, "CAP REQ :multi-prefix"},
      {"only extras", {"znc.in/self-message"}, {"znc.in/self-message znc.in/batch"}, "CAP REQ :znc.in/self-message"},
      {"a listing over two lines: extras after every own name",
       {"message-tags"},
       {"message-tags cap-notify", "server-time"},
       "CAP REQ :cap-notify server-time message-tags"},
  };
  // Every listing line but the last carries "*", meaning more follows. In the two-line case
  // message-tags is listed first yet must be asked for last, which works only if the request waits
  // for the whole listing; an early one would be read here and fail the comparison.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(v3Config(c.caps));
    ASSERT_EQ(h.Connect().size(), 3u);
    for (std::size_t i = 0; i < c.ls.size(); ++i)
      h.server.SendLine(std::string(":irc.test CAP * LS ") + (i + 1 < c.ls.size() ? "* :" : ":") + c.ls[i]);
    EXPECT_EQ(h.server.ReadLine(), c.req);
  }
}

TEST(IRCv3Caps, NewOffersExtrasToo) {
  Harness h(v3Config({"setname"}));
  h.Register("multi-prefix");
  // setname was absent from the first listing, so this is the first chance to ask for it. foo is
  // on offer but not configured, and must not appear in the request.
  h.server.SendLine(":irc.test CAP Test NEW :setname foo");
  EXPECT_EQ(h.server.ReadLine(), "CAP REQ :setname");
}

TEST(IRCv3Batches, NetsplitInsideABatchKeepsTheListsRight) {
  Harness h(v3Config({"batch"}));
  h.Register("batch");
  h.Join("#c", "Test alice bob carol");
  h.server.SendLine(":irc.test BATCH +ns netsplit irc.a irc.b");
  h.server.SendLine("@batch=ns :alice!u@h QUIT :irc.a irc.b");
  auto quit = h.Line("@batch=ns :bob!u@h QUIT :irc.a irc.b", "packet.quit");
  ASSERT_TRUE(quit);
  // The display hint holds the batch's type, "netsplit", where the received tag held its
  // reference, "ns".
  EXPECT_EQ(h.Tag(*quit, "batch"), "netsplit");
  auto chain = h.client->Batches("ns");
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].Type, "netsplit");
  EXPECT_EQ(chain[0].Params, (std::vector<std::string>{"irc.a", "irc.b"}));
  auto end = h.Line(":irc.test BATCH -ns", "packet.batch");
  // The line that closes a batch does not itself belong to it.
  EXPECT_EQ(h.Tag(*end, "batch"), "<none>");
  // A netsplit is live news, so both quits take effect, unlike those in the history batch further
  // down.
  EXPECT_EQ(h.Roster("#c"), (std::vector<std::string>{"Test", "carol"}));
  EXPECT_TRUE(h.client->Batches("ns").empty());
  // A line naming a batch that is not open is outside any batch.
  auto late = h.Line("@batch=ns :carol!u@h PRIVMSG #c :hi", "packet.privmsg");
  EXPECT_EQ(h.Tag(*late, "batch"), "<none>");
}

TEST(IRCv3Batches, NestedBatchLinesAreHintedByTheirParent) {
  Harness h(v3Config({"batch"}));
  h.Register("batch");
  h.Line(":irc.test BATCH +outer netjoin irc.a irc.b", "packet.batch");
  auto inner = h.Line("@batch=outer :irc.test BATCH +inner other", "packet.batch");
  // The line opening the inner batch sits inside the outer one, so it gets the parent's type and
  // not "other", the type it is just introducing.
  EXPECT_EQ(h.Tag(*inner, "batch"), "netjoin");
  auto chain = h.client->Batches("inner");
  // The chain runs from the named batch outwards: index 0 is inner, index 1 its parent.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1].Ref, "outer");
}

TEST(IRCv3Batches, TooManyOpenReportedOnceAndEndedByADisconnect) {
  Harness h(v3Config({"batch"}));
  h.Register("batch");
  // 70 is chosen to exceed the client's limit on open batches by more than one, so that a report
  // for each refused batch would show up in the count below.
  for (int i = 0; i < 70; ++i) h.server.SendLine(":irc.test BATCH +b" + std::to_string(i) + " netsplit a b");
  auto err = h.rec.Next("error.batch");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text, "irc: too many open batches");
  // Lines are handled in order, so once this PING has been seen the 70 before it are done and the
  // error count is final.
  h.Line(":irc.test PING :sync", "packet.ping");
  std::size_t errors = 0;
  for (const auto& e : h.rec.All()) errors += e->Name() == "error.batch";
  EXPECT_EQ(errors, 1u);
  // Reaching the limit refuses newcomers; a batch opened earlier stays open.
  EXPECT_EQ(h.client->Batches("b1").size(), 1u);
  h.server.SendLine(":irc.test ERROR :bye");
  h.server.Close();
  ASSERT_TRUE(h.rec.Next("client.disconnect"));
  // References mean something on one connection only, so open batches must not outlive it.
  EXPECT_TRUE(h.client->Batches("b1").empty());
}

TEST(IRCv3Batches, HistoryIsShownButChangesNothing) {
  Harness h(v3Config({"batch"}));
  h.Register("batch");
  h.Join("#c", "Test alice");
  h.server.SendLine(":irc.test BATCH +h chathistory #c");
  // Replayed lines are routed to the channel for display, but zed must not enter the roster,
  // alice's old QUIT must not remove her, and the old NICK must not rename the client. The checks
  // after the batch closes confirm all three.
  auto join = h.Line("@batch=h :zed!u@h JOIN #c", "packet.join");
  EXPECT_EQ(AttachedTargets(*join), (std::vector<std::string>{"channel:#c"}));
  EXPECT_EQ(h.Tag(*join, "batch"), "chathistory");
  auto quit = h.Line("@batch=h :alice!u@h QUIT :gone", "packet.quit");
  EXPECT_EQ(AttachedTargets(*quit), (std::vector<std::string>{"channel:#c"}));
  auto nick = h.Line("@batch=h :Test!u@h NICK :Other", "packet.nick");
  auto msg = h.Line("@batch=h :alice!u@h PRIVMSG #c :old news", "packet.privmsg");
  EXPECT_EQ(AttachedTargets(*msg), (std::vector<std::string>{"channel:#c"}));
  h.Line(":irc.test BATCH -h", "packet.batch");
  EXPECT_EQ(h.Roster("#c"), (std::vector<std::string>{"Test", "alice"}));
  EXPECT_EQ(h.client->Nick(), "Test");

  // ZNC's playback of a query: into the query, opened if need be.
  h.server.SendLine(":znc.in BATCH +p znc.in/playback bob");
  // The message is addressed to Test, so the conversation is filed under its sender, bob, just as
  // with a live private message.
  auto pm = h.Line("@batch=p :bob!b@h PRIVMSG Test :while you were away", "packet.privmsg");
  EXPECT_EQ(AttachedTargets(*pm), (std::vector<std::string>{"query:bob"}));
  EXPECT_EQ(h.Tag(*pm, "batch"), "znc.in/playback");
}

// The server offers batch but the configuration does not ask for it. The tag is then ignored, and
// the same QUIT that counted as history above is live and removes alice.
TEST(IRCv3Batches, WithoutTheCapabilityNothingChanges) {
  Harness h;
  h.Register("batch");
  h.Join("#c", "Test alice");
  h.server.SendLine(":irc.test BATCH +h chathistory #c");
  auto quit = h.Line("@batch=h :alice!u@h QUIT :gone", "packet.quit");
  EXPECT_TRUE(quit->RenderTags.empty());
  EXPECT_EQ(h.Roster("#c"), (std::vector<std::string>{"Test"}));
}

// What a request's callback received, carried from the engine's side to the test's thread through
// a future.
struct Answer {
  Error err;
  std::vector<Event> events;
};

// A promise can't be copied, so it is shared, which also keeps it alive after Ask returns. It
// accepts one value: a second call of the callback would throw, and a callback dropped uncalled
// would surface as a broken promise in get().
std::future<Answer> Ask(Client& c, const std::string& line) {
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  c.Request(line, [p](Error err, std::vector<Event> events) { p->set_value({err, std::move(events)}); });
  return f;
}

TEST(IRCv3Requests, AnsweredByALineABatchOrAnACK) {
  // batch is not configured here; it is requested along with labeled-response, and the first
  // answer below depends on it.
  Harness h(v3Config({"labeled-response"}));
  h.Register("labeled-response batch");

  auto whois = Ask(*h.client, "WHOIS bob");
  auto line = h.server.ReadLine();
  ASSERT_TRUE(line);
  ASSERT_TRUE(line->starts_with("@label=")) << *line;
  // "@label=" is 7 characters. For "@label=x1 WHOIS bob" the space is at index 9, so 9 - 7 = 2
  // characters are taken: "x1".
  const std::string label = line->substr(7, line->find(' ') - 7);
  EXPECT_EQ(line->substr(line->find(' ') + 1), "WHOIS bob");
  // The label stands only on the line that opens the batch; the numerics inside are tied to the
  // request through batch=1.
  h.server.SendLine("@label=" + label + " :irc.test BATCH +1 :labeled-response");
  h.server.SendLine("@batch=1 :irc.test 311 Test bob b host * :Bob");
  h.server.SendLine("@batch=1 :irc.test 318 Test bob :End of /WHOIS list.");
  h.server.SendLine(":irc.test BATCH :-1");
  ASSERT_EQ(whois.wait_for(5s), std::future_status::ready);
  auto a = whois.get();
  EXPECT_FALSE(a.err);
  // The two BATCH lines frame the answer and are not counted in it. The label is rendered on the
  // inner events although their own lines did not carry it.
  ASSERT_EQ(a.events.size(), 2u);
  EXPECT_EQ(a.events[0].Name(), "packet.311");
  EXPECT_EQ(a.events[1].Name(), "packet.318");
  EXPECT_EQ(a.events[0].RenderTags.at("label"), label);
  EXPECT_EQ(a.events[0].RenderTags.at("batch"), "labeled-response");

  auto mode = Ask(*h.client, "MODE Test +B");
  line = h.server.ReadLine();
  // Everything up to the first space is the tag the client sent, returned unchanged. ACK says the
  // command was done and had no output, hence success with no events.
  h.server.SendLine(line->substr(0, line->find(' ')) + " :irc.test ACK");
  ASSERT_EQ(mode.wait_for(5s), std::future_status::ready);
  a = mode.get();
  EXPECT_FALSE(a.err);
  EXPECT_TRUE(a.events.empty());

  auto fail = Ask(*h.client, "CHATHISTORY LATEST #x * 10");
  line = h.server.ReadLine();
  h.server.SendLine(line->substr(0, line->find(' ')) +
                    " :irc.test FAIL CHATHISTORY INVALID_TARGET #x :No such channel");
  ASSERT_EQ(fail.wait_for(5s), std::future_status::ready);
  a = fail.get();
  // The error is built from the command, the code and the closing text, leaving out the context
  // "#x". The FAIL line is also handed over as an event, so a caller can still find the context
  // there.
  EXPECT_EQ(a.err.Message(), "FAIL CHATHISTORY INVALID_TARGET: No such channel");
  EXPECT_EQ(a.events.size(), 1u);
}

TEST(IRCv3Requests, Errors) {
  {
    Harness h;  // labeled-response not asked for
    h.Register("labeled-response batch");
    auto r = Ask(*h.client, "WHOIS bob");
    ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
    // The refusal arrives through the callback like other outcomes, and the line is not sent
    // without a label either.
    EXPECT_EQ(r.get().err, ErrCapNotEnabled);
    EXPECT_TRUE(h.server.Silent(100ms));
  }
  {
    Harness h(v3Config({"labeled-response"}));
    auto r = Ask(*h.client, "WHOIS bob");
    ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
    // No capability has been granted yet at this point, but the missing connection is the error
    // reported.
    EXPECT_EQ(r.get().err, ErrNoConnection);
  }
  {
    Harness h(v3Config({"labeled-response"}));
    h.Register("labeled-response batch");
    auto r = Ask(*h.client, "WHOIS bob");
    // Reading the line first makes sure the request is out before the fake clock moves.
    ASSERT_TRUE(h.server.ReadLine());
    h.clock->Advance(29s);
    // The status here is the future's own and means still unanswered after 29 s. One more second
    // makes 30 and brings ErrRequestTimeout.
    EXPECT_EQ(r.wait_for(100ms), std::future_status::timeout);
    h.clock->Advance(1s);
    ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(r.get().err, ErrRequestTimeout);
    auto d = Ask(*h.client, "WHOIS carol");
    ASSERT_TRUE(h.server.ReadLine());
    // The clock stands still for this second request, so it is the lost connection that ends it,
    // not the deadline.
    h.server.Close();
    ASSERT_EQ(d.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(d.get().err, ErrNoConnection);
  }
  {
    // Declared outside the inner block so that the future survives the harness, whose destruction
    // is what has to answer the request.
    std::future<Answer> r;
    {
      Harness h(v3Config({"labeled-response"}));
      h.Register("labeled-response batch");
      r = Ask(*h.client, "WHOIS bob");
      ASSERT_TRUE(h.server.ReadLine());
    }
    ASSERT_EQ(r.wait_for(5s), std::future_status::ready) << "the client's end answers what waits";
    const Error err = r.get().err;
    // Shutting down involves both the client's end and the closing of its connection, and the test
    // accepts either as the reason given.
    EXPECT_TRUE(err == ErrDestroyed || err == ErrNoConnection) << err.Message();
  }
}

TEST(IRCv3Tags, SendTaggedEscapesDeniesAndRefuses) {
  Harness h(v3Config({"message-tags"}));
  // The token denies client-only tags in general and exempts the two with a minus sign, typing and
  // draft/reply.
  h.Register("message-tags", std::string(isupport) + " CLIENTTAGDENY=*,-typing,-draft/reply");
  // A denied tag is left out without an error, and the rest of the line still goes.
  EXPECT_FALSE(h.client->SendTagged({{"+draft/react", "x"}, {"+typing", "active"}}, "TAGMSG #c"));
  EXPECT_EQ(h.server.ReadLine(), "@+typing=active TAGMSG #c");
  EXPECT_FALSE(h.client->SendReply("#c", "id 1;", "yes"));
  // In a tag value a space becomes \s and a semicolon becomes \:, since raw they would end the
  // tags or the value; "id 1;" therefore leaves as id\s1\: on the wire.
  EXPECT_EQ(h.server.ReadLine(), "@+draft/reply=id\\s1\\: PRIVMSG #c :yes");
  EXPECT_FALSE(h.client->SendTyping("bob", "done"));
  EXPECT_EQ(h.server.ReadLine(), "@+typing=done TAGMSG bob");
  // An oversized value and a key with a space are the caller's mistakes, so they come back as
  // errors and, as the silence afterwards shows, nothing is sent.
  EXPECT_EQ(h.client->SendTagged({{"+typing", std::string(5000, 'a')}}, "TAGMSG #c"), ErrTagsTooLong);
  EXPECT_EQ(h.client->SendTagged({{"bad key", "1"}}, "TAGMSG #c"), ErrInvalidTag);
  EXPECT_TRUE(h.server.Silent(100ms));
}

TEST(IRCv3Tags, TagmsgRoutedLikeAMessageButOpensNoQuery) {
  Harness h(v3Config({"message-tags"}));
  h.Register("message-tags");
  h.Join("#c", "Test alice");
  auto ch = h.Line("@+typing=active :alice!u@h TAGMSG #c", "packet.tagmsg");
  EXPECT_EQ(AttachedTargets(*ch), (std::vector<std::string>{"channel:#c"}));
  auto priv = h.Line("@+typing=active :bob!u@h TAGMSG Test", "packet.tagmsg");
  // A typing notice alone is no conversation, so without a query for bob it goes to the status
  // target. Once his PRIVMSG has opened one, the same kind of line is routed there.
  EXPECT_EQ(AttachedTargets(*priv), (std::vector<std::string>{"status:Status"}));
  EXPECT_FALSE(h.client->Query("bob"));
  h.Line(":bob!u@h PRIVMSG Test :hi", "packet.privmsg");
  priv = h.Line("@+typing=paused :bob!u@h TAGMSG Test", "packet.tagmsg");
  EXPECT_EQ(AttachedTargets(*priv), (std::vector<std::string>{"query:bob"}));
}

TEST(IRCv3MsgIDs, ARepeatForTheSameTargetIsMarked) {
  Harness h(v3Config({"message-tags"}));
  h.Register("message-tags");
  h.Join("#c", "Test alice");
  h.Join("#d", "Test alice");
  auto first = h.Line("@msgid=m1 :alice!u@h PRIVMSG #c :hi", "packet.privmsg");
  EXPECT_EQ(first->MsgID(), "m1");
  EXPECT_EQ(h.Tag(*first, "duplicate"), "<none>");
  auto again = h.Line("@msgid=m1 :alice!u@h PRIVMSG #c :hi", "packet.privmsg");
  // The repeat is marked but still delivered, so showing or hiding it is up to whoever displays
  // it.
  EXPECT_EQ(h.Tag(*again, "duplicate"), "true");
  // IDs are remembered per target, so m1 is new to #d although #c has seen it twice.
  auto other = h.Line("@msgid=m1 :alice!u@h PRIVMSG #d :hi", "packet.privmsg");
  EXPECT_EQ(h.Tag(*other, "duplicate"), "<none>");
}

TEST(IRCv3OwnMessages, RoutedToTheRecipientsQueryWhenAsked) {
  struct Case {
    const char* name;
    bool route;
    std::string line, eventName;
    std::vector<std::string> targets;
    bool spawned;
  };
  // The ACTION literal is split after \x01 because a hex escape swallows following hex digits, and
  // A and C are such digits. #nochan was not joined, so its line lands in the status target
  // whatever the route setting.
  const std::vector<Case> cases = {
      {"default: status", false, ":Test!u@h PRIVMSG bob :hi", "packet.privmsg", {"status:Status"}, false},
      {"PRIVMSG opens the query", true, ":Test!u@h PRIVMSG bob :hi", "packet.privmsg", {"query:bob"}, true},
      {"ACTION opens the query",
       true,
       ":Test!u@h PRIVMSG bob :\x01"
       "ACTION waves\x01",
       "ctcp.action",
       {"query:bob"},
       true},
      {"NOTICE opens none", true, ":Test!u@h NOTICE bob :hi", "packet.notice", {"status:Status"}, false},
      {"to a channel: as always", true, ":Test!u@h PRIVMSG #nochan :hi", "packet.privmsg", {"status:Status"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = testing::TestConfig();
    cfg.RouteOwnMessages = c.route;
    Harness h(cfg);
    h.Register("echo-message");
    auto e = h.Line(c.line, c.eventName);
    ASSERT_TRUE(e);
    EXPECT_EQ(AttachedTargets(*e), c.targets);
    // The "spawned" hint marks the very event that caused the query to be opened.
    EXPECT_EQ(e->RenderTags.contains("spawned"), c.spawned);
    if (c.spawned) {
      auto q = h.client->Query("bob");
      ASSERT_TRUE(q);
      // A NOTICE now finds the query.
      auto n = h.Line(":Test!u@h NOTICE bob :again", "packet.notice");
      EXPECT_EQ(AttachedTargets(*n), (std::vector<std::string>{"query:bob"}));
    }
  }
}

TEST(IRCv3Monitor, SentOnceKnownKeptCurrentAndBounded) {
  Config cfg = testing::TestConfig();
  cfg.Monitor = {"alice", "bob", "carol"};
  Harness h(cfg);
  // Registration is written out here because the listing is empty and the 005 sets a limit of 2.
  EXPECT_EQ(h.Connect().size(), 3u);
  h.server.SendLine(":irc.test CAP * LS :");
  EXPECT_EQ(h.server.ReadLine(), "CAP END");
  h.server.SendLine(":irc.test 001 Test :Welcome");
  EXPECT_EQ(h.server.ReadLine(), "WHO Test");
  h.server.SendLine(":irc.test 005 Test MONITOR=2 CHANTYPES=# :are supported");
  h.server.SendLine(":irc.test 422 Test :No MOTD");
  // Three names meet a limit of 2: the first two are sent in configured order and carol is
  // reported in an error event.
  EXPECT_EQ(h.server.ReadLine(), "MONITOR + alice,bob");
  auto err = h.rec.Next("error.monitor");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text, "MONITOR list full: carol");
  h.Line(":irc.test 730 Test :alice!a@h,bob!b@h", "packet.730");
  // The 730 reply carries full masks such as alice!a@h; only the nick is kept.
  EXPECT_EQ(h.client->Online(), (Lines{"alice", "bob"}));
  h.Line(":irc.test 731 Test :bob", "packet.731");
  EXPECT_EQ(h.client->Online(), (Lines{"alice"}));
  // The result lists the nicks that did not fit. alice and bob fill both places, so dave comes
  // back and nothing is sent, as the next line read is already the MONITOR - below.
  EXPECT_EQ(h.client->Monitor({"dave"}), (Lines{"dave"}));
  h.client->Unmonitor({"bob"});
  EXPECT_EQ(h.server.ReadLine(), "MONITOR - bob");
  // Removing bob freed a place, so no nick is returned this time and the request goes out.
  EXPECT_TRUE(h.client->Monitor({"dave"}).empty());
  EXPECT_EQ(h.server.ReadLine(), "MONITOR + dave");
  // The server may refuse a nick the client's own count had room for. It is reported with the same
  // wording as a local refusal and then dropped.
  h.Line(":irc.test 734 Test 2 dave :Monitor list is full.", "packet.734");
  err = h.rec.Next("error.monitor");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text, "MONITOR list full: dave");
  EXPECT_TRUE(h.server.Silent(100ms)) << "never retried";
}

TEST(IRCv3Monitor, SentAgainAfterAReconnection) {
  Config cfg = testing::TestConfig();
  cfg.Monitor = {"alice"};
  Harness h(cfg);
  h.Register("multi-prefix", std::string(isupport) + " MONITOR=10");
  EXPECT_EQ(h.server.ReadLine(), "MONITOR + alice");
  h.Line(":irc.test 730 Test :alice!a@h", "packet.730");
  EXPECT_EQ(h.client->Online(), (Lines{"alice"}));
  h.server.Close();
  ASSERT_TRUE(h.rec.Next("client.disconnect"));
  EXPECT_TRUE(h.client->Online().empty()) << "nobody is known online without a connection";
  // A server's MONITOR list ends with the connection, so the client has to send its configured
  // names again after each registration.
  h.Register("multi-prefix", std::string(isupport) + " MONITOR=10");
  EXPECT_EQ(h.server.ReadLine(), "MONITOR + alice");
}

TEST(IRCv3Monitor, WithoutMonitorNothingIsSent) {
  Config cfg = testing::TestConfig();
  cfg.Monitor = {"alice"};
  Harness h(cfg);
  h.Register("multi-prefix");
  // Without a MONITOR token the configured names can't be watched; that is told as an event
  // instead of sending a command the server does not know.
  auto err = h.rec.Next("error.monitor");
  ASSERT_TRUE(err);
  EXPECT_TRUE(h.server.Silent(100ms));
}

TEST(IRCv3BotMode, SetOnceRegisteredWhenTheServerHasIt) {
  for (bool bot : {false, true}) {
    Config cfg = testing::TestConfig();
    cfg.Bot = bot;
    Harness h(cfg);
    h.Register("multi-prefix", std::string(isupport) + " BOT=B");
    if (bot) {
      // The mode letter is the token's value: BOT=B gives +B.
      EXPECT_EQ(h.server.ReadLine(), "MODE Test +B");
    } else {
      EXPECT_TRUE(h.server.Silent(100ms));
    }
  }
  Config cfg = testing::TestConfig();
  cfg.Bot = true;
  Harness h(cfg);
  h.Register("multi-prefix");
  EXPECT_TRUE(h.server.Silent(100ms)) << "no BOT in ISUPPORT";
}

TEST(IRCv3Setname, RoutedToTheUsersChannels) {
  Harness h(v3Config({"setname"}));
  h.Register("setname");
  h.Join("#c", "Test alice");
  h.Join("#d", "Test");
  auto e = h.Line(":alice!u@h SETNAME :Alice Liddell", "packet.setname");
  // SETNAME names no channel, so the targets follow from membership: alice is in #c, while #d
  // holds only Test.
  EXPECT_EQ(AttachedTargets(*e), (std::vector<std::string>{"channel:#c"}));
}

}  // namespace
}  // namespace irc
