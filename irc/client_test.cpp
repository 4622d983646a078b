// The client core against a scripted loopback server: configuration, IDs,
// direct sending, the reader and the connection's life.
#include "irc/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "irc/testing/event_recorder.hpp"
#include "irc/testing/script_server.hpp"
#include "irc/wire/address.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::ScriptServer;

// The nine alternatives are built from the filled-in nick, so an empty config gives IrcUser1 to
// IrcUser9. A caller's own values are kept, while a send rate of zero or less counts as unset.
TEST(Config, WithDefaults) {
  Config empty;
  Config d = empty.WithDefaults();
  EXPECT_EQ(d.Nick, "IrcUser");
  EXPECT_EQ(d.User, "IrcUser");
  EXPECT_EQ(d.RealName, "...");
  EXPECT_EQ(d.SendRate, 2);
  ASSERT_EQ(d.Alternatives.size(), 9u);
  EXPECT_EQ(d.Alternatives.front(), "IrcUser1");
  EXPECT_EQ(d.Alternatives.back(), "IrcUser9");
  EXPECT_TRUE(empty.Nick.empty()) << "the original stays unchanged";

  Config bob;
  bob.Nick = "Bob";
  bob.SendRate = -5;
  d = bob.WithDefaults();
  EXPECT_EQ(d.Alternatives[0], "Bob1");
  EXPECT_EQ(d.Alternatives[8], "Bob9");
  EXPECT_EQ(d.SendRate, 2);

  // A list holding one empty string is not an empty list, so it counts as set and no alternatives
  // are generated. A rate of 1 is the smallest value that is kept.
  Config kept;
  kept.Alternatives = {""};
  kept.SendRate = 1;
  d = kept.WithDefaults();
  EXPECT_EQ(d.Alternatives, std::vector<std::string>{""});
  EXPECT_EQ(d.SendRate, 1);
}

TEST(Client, IDsAreHexWithTheTimeInTheMiddle) {
  auto ctx = Context::Background();
  static const std::regex hex("^[0-9a-f]{24}$");
  std::shared_ptr<Client> a, b;
  std::time_t before, after;
  // If the clock ticks over between the two readings, an ID could carry either second. The pair is
  // made again until both readings agree, and before is then the stamp expected in both IDs.
  do {  // two IDs made within one second
    before = std::time(nullptr);
    a = New(ctx, {});
    b = New(ctx, {});
    after = std::time(nullptr);
  } while (before != after);
  EXPECT_TRUE(std::regex_match(a->ID(), hex)) << a->ID();
  EXPECT_NE(a->ID(), b->ID());
  // Bytes 4 to 7 are the Unix time, big-endian.
  char stamp[9];
  // Each byte is two hex digits, so byte 4 starts at character 8 and the stamp is eight characters
  // long. The ninth element of the array holds the terminating NUL.
  std::snprintf(stamp, sizeof stamp, "%08x", unsigned(std::uint32_t(before)));
  EXPECT_EQ(a->ID().substr(8, 8), stamp);
  EXPECT_EQ(b->ID().substr(8, 8), stamp);
  auto state = a->State();
  // A new client already has one target before any connection, and that target has an ID of its
  // own rather than the client's.
  ASSERT_EQ(state.Targets.size(), 1u);
  EXPECT_TRUE(std::regex_match(state.Targets[0].ID, hex));
  EXPECT_NE(state.Targets[0].ID, a->ID());
  ctx->Cancel();
}

TEST(Connection, SplitHostPort) {
  struct Case {
    std::string address, host, port;
    bool ok;
  } cases[] = {
      {"127.0.0.1:6667", "127.0.0.1", "6667", true},
      {"irc.example.org:6697", "irc.example.org", "6697", true},
      {"[::1]:6697", "::1", "6697", true},
      {"[fe80::1%lo]:7000", "fe80::1%lo", "7000", true},
      {"localhost", "", "", false},
      {"::1:6667", "", "", false},
      {"[::1]", "", "", false},
      {"host:", "", "", false},
      {"127.0.0.1:65535", "127.0.0.1", "65535", true},
      {"127.0.0.1:1", "127.0.0.1", "1", true},
      {"host:ircd", "host", "ircd", true},  // a service name is the resolver's to find
      {"127.0.0.1:171256", "", "", false},
      {"127.0.0.1:65536", "", "", false},
      {"127.0.0.1:0", "", "", false},
      {"127.0.0.1:-1", "", "", false},
      {"127.0.0.1:99999999999999999999999", "", "", false},
  };
  // An Error converts to true when it is set, so !err means the split succeeded. Host and port are
  // compared only for accepted addresses; the blanks in the refused rows are fillers and claim
  // nothing about the outputs.
  for (const auto& c : cases) {
    std::string host, port;
    Error err = detail::SplitHostPort(c.address, host, port);
    EXPECT_EQ(!err, c.ok) << c.address << ": " << err.Message();
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.address;
      EXPECT_EQ(port, c.port) << c.address;
    }
  }
}

// The port must be checked as a whole number before it is narrowed: cut to 16 bits, 171256 would
// become 40184 and a different port would be dialled.
TEST(Connection, APortOutsideTheRangeFailsTheConnect) {
  auto ctx = Context::Background();
  auto client = New(ctx, {});
  const Error err = client->Connect("127.0.0.1:171256", false);
  EXPECT_EQ(err.Message(), "address 127.0.0.1:171256: invalid port 171256 (not 1-65535)");
  EXPECT_FALSE(client->Connected());
  ctx->Cancel();
}

TEST(Connection, ASettingThatWouldBreakItsLineIsRefusedBeforeConnecting) {
  struct Case {
    std::string field;
    void (*set)(Config&, std::string);
  } cases[] = {
      {"nick", [](Config& c, std::string v) { c.Nick = v; }},
      {"alternatives",
       [](Config& c, std::string v) {
         // The bad nick comes second, so a check that looked only at the first alternative would
         // fail here.
         c.Alternatives = {"ok", v};
       }},
      {"user", [](Config& c, std::string v) { c.User = v; }},
      {"realName", [](Config& c, std::string v) { c.RealName = v; }},
      {"password", [](Config& c, std::string v) { c.Password = v; }},
  };
  // One server serves all the cases, so the single Accept at the end shows that none of them
  // opened a connection.
  ScriptServer server;
  for (const auto& c : cases) {
    // The NUL case gives its length of 3 explicitly, because a string built from the bare literal
    // would stop at the NUL and hold only "a".
    for (const std::string& bad : {std::string("a\rb"), std::string("a\nJOIN #x"), std::string("a\0b", 3)}) {
      SCOPED_TRACE(c.field);
      Config config;
      c.set(config, bad);
      auto ctx = Context::Background();
      EventRecorder rec;
      auto client = New(ctx, config);
      client->AddHandler(rec.Handle());
      EXPECT_EQ(client->Connect(server.Address(), false).Message(),
                "irc: config " + c.field + " contains CR, LF or NUL");
      EXPECT_FALSE(client->Connected());
      // The refusal comes before the first event as well as before the dial, so handlers hear
      // nothing of the attempt.
      EXPECT_FALSE(rec.Next("client.connecting", 50ms));
      ctx->Cancel();
    }
  }
  EXPECT_FALSE(server.Accept(100ms)) << "nothing was dialled";
}

// A connected client whose registration lines the server has already read.
class Connected : public ::testing::Test {
 protected:
  // The derived fixtures override this to call start with their own hooks, so start runs once per
  // test.
  void SetUp() override { start({}); }

  // The handler is added before Connect so that the recorder sees the connection's first events.
  // Reading up to the USER line leaves the server's buffer holding only what the test itself
  // sends. A failed ASSERT here leaves only this function, but googletest then skips the test body
  // because the failure happened during SetUp.
  void start(Hooks hooks, Config config = {}) {
    config.Nick = config.Nick.empty() ? "Test" : config.Nick;
    client = New(root, config, std::move(hooks));
    client->AddHandler(rec.Handle());
    ASSERT_FALSE(client->Connect(server.Address(), false));
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.ExpectLine("USER IrcUser 8 * :..."));
  }

  void TearDown() override { root->Cancel(); }

  // Waits until the server has received at least one full line, raw.
  std::string rawLine() {
    // Polls for up to 5 seconds (500 times 10 ms). Pending only peeks, so a test must call
    // ReadLine to consume the line before it looks at the next one. On a timeout the partial text
    // is returned and shows up in the failed comparison.
    for (int i = 0; i < 500; ++i) {
      std::string p = server.Pending();
      if (p.find('\n') != std::string::npos) return p;
      std::this_thread::sleep_for(10ms);
    }
    return server.Pending();
  }

  // Members are destroyed in reverse order, so the client goes first, while the recorder behind
  // its handler, the server and the context still exist. Keep client last.
  ContextPtr root = Context::Background();
  ScriptServer server;
  EventRecorder rec;
  std::shared_ptr<Client> client;
};

// Text with no line end, with LF and with CRLF must all leave as one CRLF. The raw bytes are
// compared because a line reader would hide a doubled or missing CR.
TEST_F(Connected, SendEndsEachLineWithCRLFOnly) {
  ASSERT_FALSE(client->Send("PRIVMSG #c :hello"));
  EXPECT_EQ(rawLine(), "PRIVMSG #c :hello\r\n");
  ASSERT_TRUE(server.ReadLine());
  // The caller's own line end is replaced, not doubled.
  ASSERT_FALSE(client->Send("PRIVMSG #c :two\n"));
  EXPECT_EQ(rawLine(), "PRIVMSG #c :two\r\n");
  ASSERT_TRUE(server.ReadLine());
  ASSERT_FALSE(client->Sendf("PRIVMSG %s :%d\r\n", "#c", 3));
  EXPECT_EQ(rawLine(), "PRIVMSG #c :3\r\n");
}

TEST_F(Connected, SendRefusesLineBreaksAndNulInside) {
  // The last view needs its length of 15, counted up to the b after the NUL; without it the view
  // would end at the NUL and be a valid line.
  for (std::string_view bad : {std::string_view("PRIVMSG #c :a\r\nQUIT :pwned"), std::string_view("PRIVMSG #c :a\nb"),
                               std::string_view("PRIVMSG #c :a\rb"), std::string_view("PRIVMSG #c :a\0b", 15)}) {
    EXPECT_EQ(client->Send(bad), ErrInvalidLine);
  }
  EXPECT_TRUE(client->Connected());
  // A refused line must not be sent in part either, so the text before the break may not reach the
  // server. The PING that follows shows that a refusal leaves the connection usable.
  EXPECT_TRUE(server.Silent());
  ASSERT_FALSE(client->Send("PING :still"));
  EXPECT_EQ(server.ReadLine(), "PING :still");
}

TEST_F(Connected, ReaderDeletesLineEndsAndReportsEmptyLines) {
  server.Send("PING :x\r\n");
  // CRs are removed wherever they stand, so the first line's text becomes "ab". The CRLF after it
  // is then a line of its own with nothing in it, which is reported as a parse error rather than
  // ignored.
  server.Send("PRIVMSG #c :a\rb\r\r\n\r\n");
  server.Send("PING :bare-lf\n");
  auto ping = rec.Next("packet.ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Text, "x");
  auto msg = rec.Next("packet.privmsg");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Text, "ab");
  auto parse = rec.Next("error.parse");
  ASSERT_TRUE(parse);
  EXPECT_EQ(parse->Text, "Read failed: irc: empty line");
  ping = rec.Next("packet.ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Text, "bare-lf");
}

TEST_F(Connected, OverlongLineIsDroppedAndTheConnectionGoesOn) {
  // One in a single write, one trickled in small pieces, one just within the bound.
  server.Send(":s PRIVMSG #c :" + std::string(70000, 'a') + "\r\n");
  std::string trickled = ":s PRIVMSG #c :" + std::string(100000, 'b') + "\r\n";
  // The pieces make the line end arrive long after the bound is passed, so the reader has to keep
  // discarding across several reads. substr shortens the last piece by itself.
  for (std::size_t i = 0; i < trickled.size(); i += 7000) server.Send(trickled.substr(i, 7000));
  // "PING :" is 6 bytes, so the line is exactly 65536 bytes without its end, the longest that must
  // still be accepted.
  std::string fits = "PING :" + std::string(64 * 1024 - 6, 'c');
  server.SendLine(fits);
  server.SendLine("PING :after");
  // Each overlong line gives one report, however many pieces it came in.
  for (int i = 0; i < 2; ++i) {
    auto e = rec.Next("error.parse");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Text, "Read failed: irc: line too long");
  }
  auto big = rec.Next("packet.ping");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Text.size(), fits.size() - 6);
  auto after = rec.Next("packet.ping");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Text, "after");
  EXPECT_TRUE(client->Connected());
}

// The read error comes before the disconnect event, and by the time the latter is seen the client
// must already refuse to send. Looking for a stray PING only after that event gives the unfinished
// line its chance to appear.
TEST_F(Connected, ServerCloseGivesReadErrorThenDisconnect) {
  server.Send("PING :partial-without-end");
  server.Close();
  auto err = rec.Next("error.read");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text, "Read failed: EOF");
  ASSERT_TRUE(rec.Next("client.disconnect"));
  EXPECT_FALSE(client->Connected());
  EXPECT_FALSE(client->Ready());
  EXPECT_EQ(client->Send("PING :x"), ErrNoConnection);
  EXPECT_EQ(client->Disconnect(), ErrNoConnection);
  for (auto& e : rec.All()) EXPECT_NE(e->Name(), "packet.ping") << "the unterminated line is dropped";
}

// The server sends nothing, so the reader is waiting for data when Disconnect is called. Ending
// the connection from this side is still reported as a read error followed by a disconnect.
TEST_F(Connected, DisconnectWakesTheBlockedReader) {
  EXPECT_FALSE(client->Disconnect());
  ASSERT_TRUE(rec.Next("error.read"));
  ASSERT_TRUE(rec.Next("client.disconnect"));
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(client->Disconnect(), ErrNoConnection);
  // And the client can connect again.
  ASSERT_FALSE(client->Connect(server.Address(), false));
  ASSERT_TRUE(server.Accept());
  EXPECT_TRUE(server.ExpectLine("USER IrcUser 8 * :..."));
  EXPECT_TRUE(client->Connected());
}

// The numbers run without gaps, so a lost, repeated or swapped event fails at the first index
// where it shows.
TEST_F(Connected, EventsKeepTheServersOrder) {
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += ":n!u@h PRIVMSG #c :" + std::to_string(i) + "\r\n";
  server.Send(burst);
  for (int i = 0; i < 2000; ++i) {
    auto e = rec.Next("packet.privmsg");
    ASSERT_TRUE(e) << i;
    ASSERT_EQ(e->Text, std::to_string(i));
  }
}

TEST_F(Connected, ConcurrentSendsNeverInterleaveWithinALine) {
  constexpr int threads = 4, lines = 200;
  std::vector<std::jthread> senders;
  // Each thread takes its own copy of t, since the loop changes the variable while the threads
  // run. The letter 'a' + t marks which thread wrote a line.
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < lines; ++i) client->Sendf("PRIVMSG #c :%d-%d %s", t, i, std::string(3000, char('a' + t)));
    });
  // Destroying a jthread joins it, so all the senders have finished before the lines are counted.
  senders.clear();
  auto got = server.ReadLines(threads * lines);
  ASSERT_EQ(got.size(), std::size_t(threads * lines));
  std::vector<int> next(threads, 0);
  // The back-reference asks for 2999 more of the captured letter, 3000 in all, so a single byte
  // from another thread's line breaks the match.
  static const std::regex shape("^PRIVMSG #c :([0-9])-([0-9]+) ([a-d])\\3{2999}$");
  for (auto& l : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l.substr(0, 40);
    int t = std::stoi(m[1]);
    // Lines of different threads may mix in any order, but those of one thread must keep the order
    // in which it sent them.
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
  }
}

TEST_F(Connected, PrivmsgOverheadFromTheClientsOwnIdentity) {
  // Until the client knows its own user and host, the figure is a fixed 200.
  EXPECT_EQ(client->PrivmsgOverhead("#c", false), 200);
  server.SendLine(":irc.test 001 n :Welcome");
  ASSERT_TRUE(server.ExpectLine("WHO n"));
  server.SendLine(":irc.test 352 n * u hhh irc.test n H :0 Real");
  // The reply is handled on another thread, so the host is polled for up to 3 seconds.
  for (int i = 0; i < 300 && client->Host().empty(); ++i) std::this_thread::sleep_for(10ms);
  // The 21 bytes are those of ":n!u@hhh PRIVMSG #c :", the prefix that other clients receive,
  // without the line end.
  EXPECT_EQ(client->PrivmsgOverhead("#c", false), 21);
  // An action adds 9 bytes: a control byte, "ACTION" and a space in front of the text, and a
  // control byte after it.
  EXPECT_EQ(client->PrivmsgOverhead("#c", true), 30);
}

class SlowHandler : public Connected {
 protected:
  void SetUp() override {
    Hooks hooks;
    // The limit is far below the 5000 lines of the flood, so the reader runs into it while the
    // handler is stuck.
    hooks.maxPendingEvents = 50;
    start(std::move(hooks));
  }
};

TEST_F(SlowHandler, AFloodIsHeldBackWithoutLosingOrReorderingEvents) {
  std::atomic<bool> release{false};
  std::atomic<int> seen{0};
  // Only the handler writes to texts, and it raises the atomic counter after each push. Once the
  // test reads the full count, it can read the vector without a lock.
  std::vector<std::string> texts;
  client->AddHandler([&](Event& e, Client&) {
    if (e.Name() != "packet.privmsg") return;
    while (!release) std::this_thread::sleep_for(1ms);
    texts.push_back(e.Text);
    ++seen;
  });
  std::string burst;
  constexpr int n = 5000;
  for (int i = 0; i < n; ++i) burst += "PRIVMSG #c :" + std::to_string(i) + "\r\n";
  server.Send(burst);
  // Gives the backlog time to reach the limit while the handler is still held at the first
  // message.
  std::this_thread::sleep_for(200ms);
  release = true;
  for (int i = 0; i < 1000 && seen < n; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(seen.load(), n);
  for (int i = 0; i < n; ++i) ASSERT_EQ(texts[i], std::to_string(i));
  client.reset();  // its handler uses this test's locals
}

class ShortWriteDeadline : public Connected {
 protected:
  void SetUp() override {
    Hooks hooks;
    // Replaces the 30-second default so that the stalled write fails within the test.
    hooks.writeTimeout = 200ms;
    start(std::move(hooks));
  }
};

TEST_F(ShortWriteDeadline, AStuckWriteFailsReportsAndDisconnects) {
  server.PauseReading(true);
  const std::string big = "PRIVMSG #c :" + std::string(60000, 'x');
  Error err;
  // The first writes succeed because socket buffers on both sides take them. The loop offers up to
  // about 300 MB, enough to fill those buffers and make a write wait past its deadline.
  for (int i = 0; i < 5000 && !err; ++i) err = client->Send(big);
  ASSERT_TRUE(err) << "the server stopped reading, so a write must stall";
  auto e = rec.Next("error.write");
  ASSERT_TRUE(e);
  // The caller and the event handlers get the same error text.
  EXPECT_EQ(e->Text, err.Message());
  ASSERT_TRUE(rec.Next("client.disconnect")) << ::testing::PrintToString(rec.Names());
  EXPECT_FALSE(client->Connected());
}

TEST(Client, ConnectFailureEmitsOnlyConnecting) {
  auto root = Context::Background();
  EventRecorder rec;  // outlives the client, whose handler it is
  auto client = New(root, {});
  client->AddHandler(rec.Handle());
  // The test relies on nothing listening on port 1 of the loopback address, so the dial is refused
  // at once rather than timing out.
  Error err = client->Connect("127.0.0.1:1", false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("refused"), std::string::npos) << err.Message();
  EXPECT_TRUE(rec.Next("client.connecting"));
  EXPECT_FALSE(rec.Next("client.connect", 200ms));
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(client->Send("PING :x"), ErrNoConnection);
  // An address without a port is an error from Connect too, and the client stays usable after the
  // earlier failure.
  EXPECT_TRUE(client->Connect("no-port-here", false));
  root->Cancel();
}

}  // namespace
}  // namespace irc
