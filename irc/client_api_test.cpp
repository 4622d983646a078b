// The calls a bot writes first, handlers that throw, the wire log and the
// typed reads, against the scripted server.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "irc/client.hpp"
#include "irc/ircutil/ircutil.hpp"
#include "irc/testing/client_harness.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using testing::ClientHarness;

// Keeps the shared test settings and raises only the send rate: no test here moves the fake clock,
// so a queue that waited for its rate window would hold the lines back.
Config fastConfig() {
  Config c = testing::TestConfig();
  c.SendRate = 1000;  // the queue's rate window is on the fake clock
  return c;
}

// A registered client whose handler has seen "hook.ready".
struct Registered : ClientHarness {
  explicit Registered(Hooks hooks = {}) : ClientHarness(fastConfig(), std::move(hooks)) {
    Connect(1);
    // EXPECT instead of ASSERT, because gtest's ASSERT macros return from the function, which a
    // constructor cannot do. A failed registration is therefore reported and the test goes on.
    EXPECT_TRUE(server.Register());
    EXPECT_TRUE(rec.Next("hook.ready"));
  }
  // Lines the client sends until `last`, inclusive; what came before it is skipped.
  std::vector<std::string> LinesUntil(const std::string& first, const std::string& last) {
    std::vector<std::string> out;
    // Ends as well when no further line comes, so a missing `last` gives a short or empty list
    // that the caller's comparison rejects.
    while (auto line = server.ReadLine()) {
      // Skipping stops with the first match. An unexpected line after it is kept, so it shows up
      // in the comparison instead of vanishing.
      if (out.empty() && *line != first) continue;
      out.push_back(*line);
      if (*line == last) break;
    }
    return out;
  }
};

TEST(Messages, MessageAndNoticeCutAsTheInputCommandsDo) {
  Registered h;
  std::string text;
  // Ten words of 6 bytes, ninety of 7 and twenty of 8, each with its space, plus "end" make 853
  // bytes, more than one 512-byte IRC line can carry. The numbers make each word different, so a
  // lost or swapped piece is noticed.
  for (int i = 0; i < 120; ++i) text += "word" + std::to_string(i) + " ";
  text += "end";
  const auto pieces = ircutil::CutForTarget(text, h.client->PrivmsgOverhead("#chan", false));
  // With a single piece the comparison below would pass without any cutting having been tested.
  ASSERT_GT(pieces.size(), 1u);
  // An Error converts to true when it holds an error, so EXPECT_FALSE means that the call
  // succeeded.
  EXPECT_FALSE(h.client->Message("#chan", text));
  auto lines = h.LinesUntil("PRIVMSG #chan :" + pieces.front(), "PRIVMSG #chan :" + pieces.back());
  // Must stop the test on a mismatch, since the loop below indexes `lines` by the positions of
  // `pieces`.
  ASSERT_EQ(lines.size(), pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(lines[i], "PRIVMSG #chan :" + pieces[i]);

  EXPECT_FALSE(h.client->Notice("peer", "hello"));
  EXPECT_TRUE(h.server.ExpectLine("NOTICE peer :hello"));
}

TEST(Messages, RefusalsSendNothing) {
  Registered h;
  // With the own user and host known the overhead counts the target's name.
  h.Line(":server 352 Test * test host.example server Test H :0 ...", "packet.352");
  struct Case {
    const char* what;
    Error got, want;
  };
  // The name alone uses up the whole line budget, so no byte is left for the text. Its characters
  // are all valid, which keeps this case apart from the ErrInvalidLine ones.
  const std::string longName(ircutil::LineBudget, 'x');
  // The calls run while this table is being initialised, from top to bottom; the loop after it
  // only compares the stored results.
  const Case cases[] = {
      {"LF in text", h.client->Message("#c", "a\nQUIT"), ErrInvalidLine},
      {"CR in text", h.client->Notice("#c", "a\rb"), ErrInvalidLine},
      {"NUL in text", h.client->Message("#c", std::string("a\0b", 3)), ErrInvalidLine},
      {"space in target", h.client->Message("#c QUIT", "x"), ErrInvalidLine},
      {"empty target", h.client->Message("", "x"), ErrInvalidLine},
      {"no room", h.client->Message(longName, "x"), ErrTargetTooLong},
      {"space in channel", h.client->Join("#a b"), ErrInvalidLine},
      {"space in key", h.client->Join("#a", "k 0"), ErrInvalidLine},
      {"LF in part reason", h.client->Part("#a", "x\nQUIT"), ErrInvalidLine},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what << ": " << c.got.Message();
  // Marks the end of the output: whatever a refused call had sent would be read before this line.
  h.client->SendQueued("PING end");
  while (auto line = h.server.ReadLine()) {
    if (*line == "PING end") break;
    // The client asks WHO for its own nick after the welcome, so that line is expected here and is
    // not the result of a refused call.
    EXPECT_EQ(*line, "WHO Test") << "a refused call sent something";
  }
}

TEST(Messages, JoinPartAndReplyToChannelAndSender) {
  Registered h;
  EXPECT_FALSE(h.client->Join("#a"));
  EXPECT_FALSE(h.client->Join("#b", "key"));
  EXPECT_FALSE(h.client->Part("#b"));
  EXPECT_FALSE(h.client->Part("#a", "see you"));
  // Key and reason are optional. Without them the line ends after the channel, and a reason goes
  // behind a colon so that its spaces survive.
  EXPECT_EQ(h.LinesUntil("JOIN #a", "PART #a :see you"),
            (std::vector<std::string>{"JOIN #a", "JOIN #b key", "PART #b", "PART #a :see you"}));

  // The server's echo of the client's own JOIN confirms the membership, so the message that
  // follows comes from a channel the client is in.
  h.Line(":Test!test@host JOIN #a", "packet.join");
  auto inChannel = h.Line(":bob!b@h PRIVMSG #a :!hi", "packet.privmsg");
  ASSERT_TRUE(inChannel);
  EXPECT_FALSE(h.client->Reply(*inChannel, "hello channel"));
  EXPECT_TRUE(h.server.ExpectLine("PRIVMSG #a :hello channel"));

  auto inPrivate = h.Line(":bob!b@h PRIVMSG test :!hi", "packet.privmsg");  // our nick in another case
  ASSERT_TRUE(inPrivate);
  // The message was addressed to the client itself, so answering its target would send the line
  // back to the client. The sender's nick, bob, is used instead.
  EXPECT_FALSE(h.client->Reply(*inPrivate, "hello bob"));
  EXPECT_TRUE(h.server.ExpectLine("PRIVMSG bob :hello bob"));

  // Repeats the private case with a query registered for the sender: the reply must still go to
  // carol.
  ASSERT_FALSE(h.client->Register(std::make_shared<irc::Query>(list::User{.Nick = "carol"})).Err);
  auto inQuery = h.Line(":carol!c@h PRIVMSG Test :hi", "packet.privmsg");
  ASSERT_TRUE(inQuery);
  EXPECT_FALSE(h.client->Reply(*inQuery, "hello carol"));
  EXPECT_TRUE(h.server.ExpectLine("PRIVMSG carol :hello carol"));

  // A server notice to "*" names neither a channel nor a user who could be answered, so Reply has
  // to refuse it.
  auto notice = h.Line(":server.example NOTICE * :*** Looking up your hostname", "packet.notice");
  ASSERT_TRUE(notice);
  EXPECT_EQ(h.client->Reply(*notice, "x"), ErrNoReplyTarget);
}

// A target that throws from Handle, for the private messages of its peer.
struct ThrowingQuery : Target {
  void Handle(Event& e, Client&) override {
    // The event's text goes into the message, so the report can be matched to the line that caused
    // it: "hi" becomes "target hi".
    if (e.Name() == "packet.privmsg") throw std::runtime_error("target " + e.Text);
  }
  // Kind and name together make this the target for bob's private messages, which is why the test
  // sends its line from bob.
  std::string_view Kind() const override { return "query"; }
  std::string Name() const override { return "bob"; }
  TargetState State() const override { return {"", "query", "bob", {}}; }
};

TEST(HandlerExceptions, BecomeErrorHandlerAndTheNextHandlerRuns) {
  std::mutex m;
  std::vector<std::string> after;  // what a handler added after the throwing ones saw; outlives the client
  Registered h;
  h.client->AddHandler([](Event& e, Client&) {
    if (e.Name() != "packet.privmsg") return;
    if (e.Text == "std") throw std::runtime_error("boom");
    // An int has no what(), so the report falls back to the fixed text "unknown exception".
    if (e.Text == "other") throw 42;
  });
  h.client->AddHandler([](Event& e, Client&) {
    if (e.Name() == "error.handler") throw std::logic_error("again");  // not reported again
  });
  // Added last on purpose: its entries prove that a throw in an earlier handler does not keep the
  // later ones from running.
  h.client->AddHandler([&](Event& e, Client&) {
    std::lock_guard lk(m);
    after.push_back(e.Name() + " " + e.Text);
  });

  h.Line(":alice!a@h PRIVMSG Test :std", "packet.privmsg");
  auto reported = h.rec.Next("error.handler");
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->Text, "boom");
  h.Line(":alice!a@h PRIVMSG Test :other", "packet.privmsg");
  reported = h.rec.Next("error.handler");
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->Text, "unknown exception");

  ASSERT_FALSE(h.client->Register(std::make_shared<ThrowingQuery>()).Err);
  h.Line(":bob!b@h PRIVMSG Test :hi", "packet.privmsg");
  reported = h.rec.Next("error.handler");
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->Text, "target hi");

  // The client goes on.
  h.Line("PING :still", "packet.ping");
  EXPECT_TRUE(h.server.ExpectLine("PONG :still"));
  EXPECT_FALSE(h.rec.Next("error.handler", 100ms)) << "the throw while handling error.handler was reported";
  std::lock_guard lk(m);
  // The report follows the event that caused it: "packet.privmsg std" is recorded before
  // "error.handler boom", although the throwing handler ran before this recorder.
  EXPECT_EQ(after, (std::vector<std::string>{"packet.privmsg std", "error.handler boom", "packet.privmsg other",
                                             "error.handler unknown exception", "packet.privmsg hi",
                                             "error.handler target hi", "packet.ping still"}));
}

TEST(WireLog, SeesEveryLineBothWaysWithSecretsMasked) {
  std::mutex m;
  std::vector<std::string> log;
  Hooks hooks;
  // The hook captures the log and its mutex by reference, so both are declared before the client
  // and outlive it.
  hooks.wireLog = [&](WireDirection d, std::string_view line) {
    std::lock_guard lk(m);
    log.push_back(std::string(d == WireDirection::Read ? "<< " : ">> ") + std::string(line));
  };
  Config cfg = fastConfig();
  cfg.Password = "hunter2";
  ClientHarness h(cfg, hooks);
  // With a password the opening has four lines, CAP LS, PASS, NICK and USER, which puts PASS at
  // index 1.
  auto sent = h.Connect(4);
  EXPECT_EQ(sent[1], "PASS :hunter2") << "the wire itself is not masked";
  h.Line("PING :x", "packet.ping");
  EXPECT_TRUE(h.server.ExpectLine("PONG :x"));
  EXPECT_FALSE(h.client->Send("PRIVMSG NickServ :IDENTIFY secret"));
  std::lock_guard lk(m);
  EXPECT_EQ(log, (std::vector<std::string>{">> CAP LS 302", ">> PASS :***", ">> NICK Test", ">> USER test 8 * :...",
                                           "<< PING :x", ">> PONG :x", ">> PRIVMSG NickServ :***"}));
}

TEST(WireLog, MaskSecrets) {
  // Commands match in either case and keep their spelling. Only the secret goes: OPER keeps the
  // name, WEBIRC its later parameters, and AUTHENTICATE keeps mechanism names, "+" and "*". For
  // NickServ the whole text after the target is replaced, but only if its first word is exactly a
  // command with a password, so IDENTIFYING stays.
  const std::pair<const char*, const char*> cases[] = {
      {"PASS hunter2", "PASS ***"},
      {"PASS :with space", "PASS :***"},
      {"pass x", "pass ***"},
      {"PASS", "PASS"},
      {"AUTHENTICATE PLAIN", "AUTHENTICATE PLAIN"},
      {"AUTHENTICATE SCRAM-SHA-256", "AUTHENTICATE SCRAM-SHA-256"},
      {"AUTHENTICATE +", "AUTHENTICATE +"},
      {"AUTHENTICATE *", "AUTHENTICATE *"},
      {"AUTHENTICATE dGVzdAB0ZXN0AHNlY3JldA==", "AUTHENTICATE ***"},
      {":server AUTHENTICATE cj1meWtv", ":server AUTHENTICATE ***"},
      {"OPER admin s3cret", "OPER admin ***"},
      {"OPER admin", "OPER admin"},
      {"WEBIRC pw gateway host.example 192.0.2.1", "WEBIRC *** gateway host.example 192.0.2.1"},
      {"PRIVMSG NickServ :IDENTIFY secret", "PRIVMSG NickServ :***"},
      {"PRIVMSG nickserv :identify acct secret", "PRIVMSG nickserv :***"},
      {"PRIVMSG NickServ@services.example :REGISTER pw me@example.org", "PRIVMSG NickServ@services.example :***"},
      {"@label=1 :me!u@h PRIVMSG NickServ :IDENTIFY pw", "@label=1 :me!u@h PRIVMSG NickServ :***"},
      {"PRIVMSG NickServ :INFO bob", "PRIVMSG NickServ :INFO bob"},
      {"PRIVMSG NickServ :IDENTIFYING", "PRIVMSG NickServ :IDENTIFYING"},
      {"PRIVMSG #chan :IDENTIFY pw", "PRIVMSG #chan :IDENTIFY pw"},
      {"NS IDENTIFY pw", "NS ***"},
      {"NICKSERV :REGISTER pw mail", "NICKSERV :***"},
      {"ns identify", "ns ***"},
      {"NS GHOST bob", "NS GHOST bob"},
      {"NICK me", "NICK me"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskSecrets(in), want) << in;
}

TEST(WireLog, FileLineFormat) {
  using namespace std::chrono;
  // No seconds are added, so the stamp must still print them as 00; the second time checks that 7
  // ms is padded to 007.
  const auto at = sys_days(year(2027) / 1 / 1) + 16h + 48min + 123ms;
  EXPECT_EQ(WireLogLine(at, WireDirection::Written, "NICK me"), "2027-01-01T16:48:00.123Z >> NICK me");
  EXPECT_EQ(WireLogLine(sys_days(year(2027) / 12 / 31) + 23h + 59min + 59s + 7ms, WireDirection::Read, "PING :x"),
            "2027-12-31T23:59:59.007Z << PING :x");
}

TEST(TypedReads, ValuePhaseAndTargetResult) {
  ClientHarness h;
  h.client->SetValue("count", 3);
  EXPECT_EQ(h.client->Value<int>("count"), 3);
  EXPECT_EQ(h.client->Value<std::string>("count"), std::nullopt) << "another type";
  EXPECT_EQ(h.client->Value<int>("none"), std::nullopt);
  EXPECT_FALSE(h.client->Value("none").has_value());

  EXPECT_EQ(h.client->Phase(), ClientPhase::Disconnected);
  h.Connect(1);
  EXPECT_EQ(h.client->Phase(), ClientPhase::Connected);
  ASSERT_TRUE(h.server.Register());
  // Readiness is reached on the client's side after the server's lines, so the phase is read only
  // once this event has arrived.
  ASSERT_TRUE(h.rec.Next("hook.ready"));
  EXPECT_EQ(h.client->Phase(), ClientPhase::Ready);

  auto query = std::make_shared<irc::Query>(list::User{.Nick = "bob"});
  TargetResult added = h.client->Register(query);
  // A TargetResult is true on success, the reverse of an Error, so the checks here use the
  // opposite macro.
  ASSERT_TRUE(added);
  EXPECT_FALSE(added.ID.empty());
  EXPECT_EQ(h.client->Register(query).Err, ErrTargetAlreadyAdded);
  TargetResult removed = h.client->Unregister(query);
  EXPECT_TRUE(removed);
  EXPECT_EQ(removed.ID, added.ID);
  EXPECT_EQ(h.client->Unregister(h.client->Status()).Err, ErrTargetIsStatus);

  h.client->Destroy();
  // The phase changes at once with Destroy, without waiting for the client to wind down.
  EXPECT_EQ(h.client->Phase(), ClientPhase::Destroyed);
}

}  // namespace
}  // namespace irc
