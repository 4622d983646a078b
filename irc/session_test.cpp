// Staying connected against a scripted loopback server on a fake clock:
// reconnection and its backoff, the client's own endings, replaced
// connections, the registration and keep-alive deadlines, the nick chain of a
// later connection, and Quit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "irc/client.hpp"
#include "irc/testing/client_harness.hpp"
#include "irc/testing/script_server.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// Draws of the random seam: the lowest gives -20 %, the middle none, the
// highest just under +20 %.
constexpr std::uint64_t drawLow = 0, drawMid = std::uint64_t(1) << 62, drawHigh = 0x7fff'ffff'ffff'ffffULL;

Config reconnecting(std::chrono::milliseconds min = 1000ms, std::chrono::milliseconds max = 5000ms) {
  Config c = testing::TestConfig();
  c.Reconnect = true;
  c.ReconnectMin = min;
  c.ReconnectMax = max;
  return c;
}

Hooks drawing(std::uint64_t draw) {
  Hooks h;
  h.random = [draw] { return draw; };
  return h;
}

// A listener that accepts every connection and keeps it open, so a test can
// count how many the client made (the scripted server closes the previous
// connection on each Accept).
class CountingListener {
 public:
  CountingListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~CountingListener() {
    for (int p : peers) ::close(p);
    ::close(fd);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  // Accepts every connection arriving within the window, or until `enough`
  // have come in all; returns the total.
  std::size_t Accepted(std::chrono::milliseconds window, std::size_t enough = SIZE_MAX) {
    const auto end = std::chrono::steady_clock::now() + window;
    while (peers.size() < enough) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) break;
      if (int c = ::accept(fd, nullptr, nullptr); c >= 0) peers.push_back(c);
    }
    return peers.size();
  }
  // Connections the client has not closed yet (reading away what it sent).
  std::size_t Open() {
    std::size_t n = 0;
    for (int p : peers) {
      char buf[4096];
      ssize_t got;
      while ((got = ::recv(p, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      n += got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return n;
  }
  void CloseAll() {
    for (int p : peers) ::shutdown(p, SHUT_RDWR);
  }

 private:
  int fd = -1;
  unsigned short port = 0;
  std::vector<int> peers;
};

// A loopback address where nothing listens.
std::string refusingAddress() {
  auto s = std::make_unique<testing::ScriptServer>();
  std::string addr = s->Address();
  s.reset();
  return addr;
}

// Reads lines until a QUIT in any letter case; false when none comes.
bool readQuit(testing::ScriptServer& server) {
  while (auto line = server.ReadLine()) {
    std::string verb = line->substr(0, 4);
    for (char& ch : verb) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    if (verb == "QUIT") return true;
  }
  return false;
}

// The channels of a JOIN line with their keys, in order.
std::vector<std::pair<std::string, std::string>> joinChannels(const std::string& line) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string rest = line.substr(5);
  const auto space = rest.find(' ');
  std::string chans = rest.substr(0, space), keys = space == std::string::npos ? "" : rest.substr(space + 1);
  auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    if (s.empty()) return parts;
    for (;;) {
      auto comma = s.find(',', start);
      parts.push_back(s.substr(start, comma - start));
      if (comma == std::string::npos) return parts;
      start = comma + 1;
    }
  };
  const auto c = split(chans), k = split(keys);
  for (std::size_t i = 0; i < c.size(); ++i) out.push_back({c[i], i < k.size() ? k[i] : ""});
  return out;
}

struct Session : testing::ClientHarness {
  using ClientHarness::ClientHarness;

  // Connects without reading, so Register sees the whole registration.
  void Connect() {
    ASSERT_FALSE(client->Connect(server.Address(), false));
    ASSERT_TRUE(server.Accept());
  }

  // Waits for the next "client.reconnecting" and returns its text.
  std::string Reconnecting() {
    auto e = rec.Next("client.reconnecting");
    return e ? e->Text : "(none)";
  }
  // Whether an event of that name is recorded within the window.
  bool Saw(std::string_view name, std::chrono::milliseconds window = 300ms) {
    return rec.Next(name, window) != nullptr;
  }
  void Ready(std::string_view nick = "Test") { ASSERT_TRUE(Welcome(nick)); }
};

// ---------------------------------------------------------------------------
// The backoff.

TEST(Reconnect, FiveFailedAttemptsWaitMinimumDoublingCappedWithJitter) {
  struct Case {
    std::uint64_t draw;
    std::vector<std::string> texts;
  } cases[] = {
      {drawMid,
       {"in 1000ms, attempt 1", "in 2000ms, attempt 2", "in 4000ms, attempt 3", "in 5000ms, attempt 4",
        "in 5000ms, attempt 5"}},
      {drawLow,
       {"in 800ms, attempt 1", "in 1600ms, attempt 2", "in 3200ms, attempt 3", "in 4000ms, attempt 4",
        "in 4000ms, attempt 5"}},
      // The jitter is applied to the capped value, so it may pass the maximum.
      {drawHigh,
       {"in 1200ms, attempt 1", "in 2400ms, attempt 2", "in 4800ms, attempt 3", "in 6000ms, attempt 4",
        "in 6000ms, attempt 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("draw " + std::to_string(c.draw));
    Session s(reconnecting(), drawing(c.draw));
    s.Connect();
    ASSERT_TRUE(s.rec.Next("client.connect"));
    // Each attempt is accepted and dropped before readiness: a failure.
    s.server.Close();
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      texts.push_back(s.Reconnecting());
      const auto delay = std::chrono::milliseconds(std::stoll(texts.back().substr(3)));
      // Not a millisecond early.
      s.clock->Advance(delay - 1ms);
      EXPECT_FALSE(s.SawSoFar("client.connecting")) << texts.back();
      s.clock->Advance(1ms);
      ASSERT_TRUE(s.rec.Next("client.connecting")) << texts.back();
      ASSERT_TRUE(s.server.Accept());
      ASSERT_TRUE(s.rec.Next("client.connect"));
      // The same registration as the first connection.
      EXPECT_EQ(s.server.ReadLine(), "CAP LS 302");
      s.server.Close();
      ASSERT_TRUE(s.rec.Next("client.disconnect"));
    }
    EXPECT_THAT(texts, ElementsAreArray(c.texts));
  }
}

// The case above with dials that fail needs the client aimed at a refusing
// address from the start.
TEST(Reconnect, AFailedDialIsRetriedLikeALostConnection) {
  for (std::uint64_t draw : {drawLow, drawMid, drawHigh}) {
    Session s(reconnecting(100ms, 1000ms), drawing(draw));
    const std::string nowhere = refusingAddress();
    EXPECT_TRUE(s.client->Connect(nowhere, false));
    std::vector<std::int64_t> delays;
    for (int i = 0; i < 5; ++i) {
      auto e = s.rec.Next("client.reconnecting");
      ASSERT_TRUE(e);
      EXPECT_THAT(e->Text, ::testing::EndsWith(", attempt " + std::to_string(i + 1)));
      delays.push_back(std::stoll(e->Text.substr(3)));
      s.clock->Advance(std::chrono::milliseconds(delays.back()));
      ASSERT_TRUE(s.rec.Next("error.dial"));
    }
    // Capped at 1000ms before jitter: 100, 200, 400, 800, 1000, each within 20 %.
    const std::int64_t capped[] = {100, 200, 400, 800, 1000};
    for (int i = 0; i < 5; ++i) {
      EXPECT_GE(delays[i], capped[i] * 8 / 10) << i;
      EXPECT_LE(delays[i], capped[i] * 12 / 10) << i;
    }
    if (draw == drawMid) {
      EXPECT_EQ(delays, std::vector<std::int64_t>(std::begin(capped), std::end(capped)));
    }
  }
}

TEST(Reconnect, AWaitOfCenturiesDoesNotComeRoundAtOnce) {
  // Between 2^63 and 2^64 nanoseconds: the sum would wrap into the past.
  constexpr auto centuries = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365) * 420);
  Session s(reconnecting(centuries, centuries), drawing(drawMid));
  s.Connect();
  s.server.Close();
  EXPECT_EQ(s.Reconnecting(), "in " + std::to_string(centuries.count()) + "ms, attempt 1");
  s.clock->Advance(std::chrono::hours(24));
  EXPECT_FALSE(s.SawSoFar("client.connecting")) << "the wait is not over";
}

TEST(Reconnect, ReadinessResetsTheBackoff) {
  Session s(reconnecting(), drawing(drawMid));
  s.Connect();
  s.server.Close();
  EXPECT_EQ(s.Reconnecting(), "in 1000ms, attempt 1");
  s.clock->Advance(1000ms);
  ASSERT_TRUE(s.server.Accept());
  s.server.Close();
  EXPECT_EQ(s.Reconnecting(), "in 2000ms, attempt 2");
  s.clock->Advance(2000ms);
  ASSERT_TRUE(s.server.Accept());
  // Back, with the same address and registration; a connection dropped at
  // once after its welcome counts on.
  s.Ready();
  s.server.Close();
  EXPECT_EQ(s.Reconnecting(), "in 4000ms, attempt 3");
  s.clock->Advance(4000ms);
  ASSERT_TRUE(s.server.Accept());
  // One that stays up a minute starts again from the first wait.
  s.Ready();
  s.clock->Advance(59s);
  s.server.SendLine("PING :a");
  EXPECT_TRUE(s.server.ExpectLine("PONG :a"));
  s.clock->Advance(1s);
  s.server.SendLine("PING :b");
  EXPECT_TRUE(s.server.ExpectLine("PONG :b"));
  s.server.Close();
  EXPECT_EQ(s.Reconnecting(), "in 1000ms, attempt 1");
  s.clock->Advance(1000ms);
  ASSERT_TRUE(s.server.Accept());
  // A connection lost before readiness keeps counting from there.
  s.server.Close();
  EXPECT_EQ(s.Reconnecting(), "in 2000ms, attempt 2");
}

TEST(Reconnect, OffByDefault) {
  Session s;
  s.Connect();
  s.server.Close();
  ASSERT_TRUE(s.rec.Next("client.disconnect"));
  s.clock->Advance(10min);
  EXPECT_FALSE(s.SawSoFar("client.reconnecting"));
  EXPECT_FALSE(s.SawSoFar("client.connecting"));
}

// ---------------------------------------------------------------------------
// The client's own endings.

TEST(Reconnect, NoneAfterTheClientsOwnEnding) {
  struct Case {
    std::string name;
    std::function<void(Session&)> end;
    bool serverCloses;  // the server answers a QUIT line by closing
  } cases[] = {
      {"Disconnect", [](Session& s) { EXPECT_FALSE(s.client->Disconnect()); }, false},
      {"Send", [](Session& s) { EXPECT_FALSE(s.client->Send("QUIT :bye")); }, true},
      {"Send lower case", [](Session& s) { EXPECT_FALSE(s.client->Send("quit :bye")); }, true},
      {"Send bare", [](Session& s) { EXPECT_FALSE(s.client->Send("QUIT")); }, true},
      {"SendQueued", [](Session& s) { s.client->SendQueued("Quit :bye"); }, true},
      {"typed /quit", [](Session& s) { s.client->EmitInput("/quit bye", nullptr); }, true},
      {"typed /QUIT", [](Session& s) { s.client->EmitInput("/QUIT", nullptr); }, true},
      {"typed /QuIt", [](Session& s) { s.client->EmitInput("/QuIt later", nullptr); }, true},
      {"Quit", [](Session& s) { EXPECT_FALSE(s.client->Quit("bye")); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(reconnecting(), drawing(drawMid));
    s.Connect();
    s.Ready();
    std::future<void> ending;
    if (c.serverCloses) {
      // Quit waits for the close, so the server answers from here.
      ending = std::async(std::launch::async, [&] { c.end(s); });
      EXPECT_TRUE(readQuit(s.server));
      s.server.Close();
      ending.get();
    } else {
      c.end(s);
    }
    ASSERT_TRUE(s.rec.Next("client.disconnect"));
    s.clock->Advance(10min);
    EXPECT_FALSE(s.SawSoFar("client.reconnecting"));
    EXPECT_FALSE(s.SawSoFar("client.connecting"));
  }
}

TEST(Reconnect, NoneAfterDestroy) {
  auto s = std::make_unique<Session>(reconnecting(), drawing(drawMid));
  s->Connect();
  s->Ready();
  s->client->Destroy();
  ASSERT_TRUE(s->rec.Next("client.destroy"));
  s->clock->Advance(10min);
  EXPECT_EQ(s->rec.Next("client.reconnecting", 300ms), nullptr);
  EXPECT_FALSE(s->server.Accept(300ms));
  EXPECT_TRUE(s->client->Connect(s->server.Address(), false));
}

// Disconnect while a reconnection waits ends the wait.
TEST(Reconnect, DisconnectStopsAPendingReconnection) {
  Session s(reconnecting(), drawing(drawMid));
  s.Connect();
  s.server.Close();
  EXPECT_EQ(s.Reconnecting(), "in 1000ms, attempt 1");
  s.client->Disconnect();
  s.clock->Advance(10min);
  EXPECT_FALSE(s.SawSoFar("client.connecting"));
}

// ---------------------------------------------------------------------------
// Replaced connections.

TEST(Reconnect, AConnectDuringAPendingReconnectionReplacesIt) {
  CountingListener listener;
  Session s(reconnecting(), drawing(drawMid));
  s.Connect();
  s.server.Close();
  EXPECT_EQ(s.Reconnecting(), "in 1000ms, attempt 1");
  ASSERT_FALSE(s.client->Connect(listener.Address(), false));
  ASSERT_TRUE(s.rec.Next("client.connecting"));
  EXPECT_EQ(listener.Accepted(5s, 1), 1u);
  // Past the wait, within the new connection's registration deadline.
  s.clock->Advance(30s);
  // The pending wait is gone: no other connection is made.
  EXPECT_FALSE(s.SawSoFar("client.connecting"));
  EXPECT_FALSE(s.SawSoFar("client.reconnecting"));
  EXPECT_EQ(listener.Open(), 1u);
}

// The hand-written reconnection: a handler that calls Connect on every
// "client.disconnect". With or without the client's own reconnection, the
// client ends up on one live connection and stops there.
TEST(Reconnect, AHandlerThatConnectsOnDisconnectMakesNoLoop) {
  struct Case {
    std::string name;
    bool reconnect;
    bool replace;  // the user replaces a live connection (else the server drops it)
  } cases[] = {
      {"dropped, reconnect off", false, false},
      {"dropped, reconnect on", true, false},
      {"replaced, reconnect off", false, true},
      {"replaced, reconnect on", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingListener listener;
    Config cfg = c.reconnect ? reconnecting() : testing::TestConfig();
    Session s(cfg, drawing(drawMid));
    const std::string addr = listener.Address();
    std::atomic<int> disconnects{0};
    s.client->AddHandler([&](Event& e, Client& client) {
      if (e.Name() != "client.disconnect") return;
      ++disconnects;
      client.Connect(addr, false);
    });
    ASSERT_FALSE(s.client->Connect(addr, false));
    ASSERT_EQ(listener.Accepted(5s, 1), 1u);
    if (c.replace) {
      s.client->Connect(addr, false);
    } else {
      listener.CloseAll();
    }
    const std::size_t total = listener.Accepted(2s);
    // Past the wait, within the new connection's registration deadline.
    s.clock->Advance(30s);
    EXPECT_EQ(listener.Accepted(500ms), total) << "still connecting";
    EXPECT_LE(total, 3u);
    std::this_thread::sleep_for(200ms);  // the client's closing of replaced connections
    EXPECT_EQ(listener.Open(), 1u);
    EXPECT_TRUE(s.client->Connected());
    EXPECT_LE(disconnects.load(), 2);
  }
}

// ---------------------------------------------------------------------------
// Noticing a dead server.

struct DeadlineCase {
  std::string name;
  bool reconnect;
  std::chrono::milliseconds configured;
  std::chrono::milliseconds fires;  // zero: never
};

const DeadlineCase deadlineCases[] = {
    {"off without reconnection", false, 0ms, 0ms},     {"60 s with reconnection", true, 0ms, 60s},
    {"set without reconnection", false, 5s, 5s},       {"set with reconnection", true, 90s, 90s},
    {"turned off with reconnection", true, -1ms, 0ms},
};

TEST(Deadline, RegistrationTimeout) {
  for (const auto& c : deadlineCases) {
    SCOPED_TRACE(c.name);
    Config cfg = c.reconnect ? reconnecting() : testing::TestConfig();
    cfg.RegistrationTimeout = c.configured;
    cfg.PingTimeout = -1ms;  // the probe of a long registration is not under test
    Hooks hooks = drawing(drawMid);
    hooks.writeTimeout = 24h;  // a jump of the clock must not outrun a write's completion
    Session s(cfg, hooks);
    s.Connect();
    ASSERT_TRUE(s.rec.Next("client.connect"));
    if (c.fires == 0ms) {
      for (int i = 0; i < 10; ++i) s.clock->Advance(1min);
      EXPECT_FALSE(s.SawSoFar("error.read"));
      EXPECT_TRUE(s.client->Connected());
      continue;
    }
    s.clock->Advance(c.fires - 1ms);
    EXPECT_FALSE(s.SawSoFar("error.read")) << "early";
    s.clock->Advance(1ms);
    auto e = s.rec.Next("error.read");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Text, "Read failed: registration timeout");
    EXPECT_TRUE(s.rec.Next("client.disconnect"));
    EXPECT_EQ(s.SawSoFar("client.reconnecting"), c.reconnect);
  }
}

TEST(Deadline, RegistrationTimeoutStopsAtTheWelcome) {
  Session s(reconnecting(), drawing(drawMid));
  s.Connect();
  s.Ready();
  s.clock->Advance(61s);
  s.server.SendLine("PING :sync");
  EXPECT_TRUE(s.server.ExpectLine("PONG :sync"));
  EXPECT_FALSE(s.SawSoFar("error.read"));
}

TEST(Deadline, KeepAliveTimeout) {
  for (const auto& c : deadlineCases) {
    SCOPED_TRACE(c.name);
    Config cfg = c.reconnect ? reconnecting() : testing::TestConfig();
    cfg.PingTimeout = c.configured;
    Hooks hooks = drawing(drawMid);
    hooks.tickInterval = 1s;
    hooks.writeTimeout = 24h;
    Session s(cfg, hooks);
    s.Connect();
    s.Ready();
    s.LinesSoFar();
    // The probe after more than 120 s of silence.
    s.clock->Advance(121s);
    auto probe = s.server.ReadLine();
    ASSERT_TRUE(probe);
    ASSERT_THAT(*probe, StartsWith("PING :"));
    if (c.fires == 0ms) {
      for (int i = 0; i < 10; ++i) s.clock->Advance(1min);
      EXPECT_FALSE(s.SawSoFar("error.read"));
      EXPECT_TRUE(s.client->Connected());
      continue;
    }
    s.clock->Advance(c.fires - 1ms);
    EXPECT_FALSE(s.SawSoFar("error.read")) << "early";
    s.clock->Advance(1ms);
    auto e = s.rec.Next("error.read");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Text, "Read failed: ping timeout");
    EXPECT_TRUE(s.rec.Next("client.disconnect"));
    EXPECT_EQ(s.SawSoFar("client.reconnecting"), c.reconnect);
  }
}

// A write that does not finish in time is a failure of the connection, not
// the client's own ending: a reconnection follows.
TEST(Reconnect, AfterAWriteTimeout) {
  Hooks hooks = drawing(drawMid);
  hooks.writeTimeout = 10s;
  Session s(reconnecting(), hooks);
  s.Connect();
  s.Ready();
  s.server.PauseReading(true);
  const std::string big = "PRIVMSG #c :" + std::string(60000, 'x');
  // Enough to fill both socket buffers, so a write stays in flight.
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i)
      if (s.client->Send(big)) return;
  });
  // How soon a write blocks on the full buffers depends on the machine, so
  // the clock moves past the deadline until one has outlived it.
  bool timedOut = false;
  for (int i = 0; i < 50 && !timedOut; ++i) {
    s.clock->Advance(11s);
    timedOut = s.Saw("error.write", 200ms);
  }
  writer.get();
  ASSERT_TRUE(timedOut);
  ASSERT_TRUE(s.rec.Next("client.disconnect"));
  EXPECT_EQ(s.Reconnecting(), "in 1000ms, attempt 1");
}

// Any line from the server answers the probe.
TEST(Deadline, AnyLineAnswersTheProbe) {
  Hooks hooks = drawing(drawMid);
  hooks.tickInterval = 1s;
  Session s(reconnecting(), hooks);
  s.Connect();
  s.Ready();
  s.LinesSoFar();
  s.clock->Advance(121s);
  ASSERT_TRUE(s.server.ReadLine());
  s.server.SendLine(":irc.test NOTICE Test :still here");
  ASSERT_TRUE(s.rec.Next("packet.notice"));
  s.clock->Advance(59s);
  s.clock->Advance(2s);
  s.server.SendLine("PING :sync");
  EXPECT_TRUE(s.server.ExpectLine("PONG :sync"));
  EXPECT_FALSE(s.SawSoFar("error.read"));
}

// ---------------------------------------------------------------------------
// The nick chain of a later connection.

TEST(Reconnect, NickErrorsBeforeALaterWelcomeWalkTheChain) {
  struct Case {
    std::string name;
    std::string firstNick;              // the nick of the first connection
    std::vector<std::string> refusals;  // 433s for each NICK of the second
    std::vector<std::string> nicks;     // the NICK lines of the second
  } cases[] = {
      {"held configured nick", "Test", {"Test"}, {"NICK Test", "NICK Alt1"}},
      {"held alternative", "Alt1", {"Alt1", "Test"}, {"NICK Alt1", "NICK Test", "NICK Alt2"}},
      {"all held", "Test", {"Test", "Alt1", "Alt2"}, {"NICK Test", "NICK Alt1", "NICK Alt2", "NICK Test00042"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = reconnecting();
    cfg.Alternatives = {"Alt1", "Alt2"};
    Session s(cfg, drawing(42));
    s.Connect();
    s.Ready(c.firstNick);
    ASSERT_EQ(s.client->Nick(), c.firstNick);
    s.server.Close();
    s.Reconnecting();
    s.clock->Advance(2s);
    ASSERT_TRUE(s.server.Accept());
    std::vector<std::string> nicks;
    std::size_t refused = 0;
    while (auto line = s.server.ReadLine()) {
      if (!line->starts_with("NICK")) continue;
      nicks.push_back(*line);
      if (refused == c.refusals.size()) break;
      s.server.SendLine(":irc.test 433 * " + c.refusals[refused++] + " :Nickname is already in use");
    }
    // The answer to the last refusal was the last NICK.
    for (const auto& line : s.LinesSoFar())
      if (line.starts_with("NICK")) nicks.push_back(line);
    EXPECT_THAT(nicks, ElementsAreArray(c.nicks));
  }
}

TEST(Reconnect, NickErrorsAfterTheWelcomeSendNothing) {
  Session s(reconnecting(), drawing(42));
  s.Connect();
  s.Ready();
  s.LinesSoFar();
  s.server.SendLine(":irc.test 433 Test Other :Nickname is already in use");
  ASSERT_TRUE(s.rec.Next("packet.433"));
  EXPECT_EQ(s.LinesSoFar(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// The rejoin of a reconnection, with keys.

// A client in some channels whose connection drops; Back() brings it back
// and returns the JOIN lines of its rejoin.
struct Rejoin : Session {
  Rejoin() : Session(reconnecting(), drawing(drawMid)) {
    Connect();
    Ready();
    LinesSoFar();
  }
  // The server's echo of our JOIN, and its names.
  void Joined(const std::string& channel, const std::string& names = "Test") {
    server.SendLine(":Test!t@h JOIN " + channel);
    server.SendLine(":irc.test 353 Test = " + channel + " :" + names);
    server.SendLine(":irc.test 366 Test " + channel + " :End of /NAMES list.");
    ASSERT_TRUE(rec.Next("packet.366"));
  }
  std::vector<std::string> Back() {
    server.Close();
    EXPECT_EQ(Reconnecting(), "in 1000ms, attempt 1");
    clock->Advance(1s);
    EXPECT_TRUE(server.Accept());
    EXPECT_TRUE(Welcome());
    std::vector<std::string> joins;
    for (auto& line : LinesSoFar())
      if (line.starts_with("JOIN")) joins.push_back(line);
    return joins;
  }
  std::string IDOf(std::string_view name) {
    for (const auto& t : client->State().Targets)
      if (t.Kind == "channel" && t.Name == name) return t.ID;
    return "";
  }
  std::size_t Members(std::string_view name) {
    auto ch = client->Channel(name);
    return ch ? ch->UserList().Users().size() : 0;
  }
};

TEST(Rejoin, KeysAreRememberedFromEverySource) {
  struct Case {
    std::string name;
    std::function<void(Rejoin&)> learn;
    std::vector<std::string> joins;
  } cases[] = {
      {"a JOIN sent",
       [](Rejoin& r) {
         ASSERT_FALSE(r.client->Send("JOIN #k sesame"));
         r.Joined("#k");
       },
       {"JOIN #k,#open sesame"}},
      {"a JOIN sent in lower case with two keys",
       [](Rejoin& r) {
         ASSERT_FALSE(r.client->Send("join #k,#k2 sesame,other"));
         r.Joined("#k");
         r.Joined("#k2");
       },
       {"JOIN #k,#k2,#open sesame,other"}},
      {"a typed /join",
       [](Rejoin& r) {
         r.client->EmitInput("/join #k sesame", nullptr);
         r.server.ExpectLine("JOIN #k sesame");
         r.Joined("#k");
       },
       {"JOIN #k,#open sesame"}},
      {"324",
       [](Rejoin& r) {
         r.Joined("#k");
         r.server.SendLine(":irc.test 324 Test #k +nkt sesame");
         ASSERT_TRUE(r.rec.Next("packet.324"));
       },
       {"JOIN #k,#open sesame"}},
      {"MODE +k",
       [](Rejoin& r) {
         r.Joined("#k");
         r.server.SendLine(":op!o@h MODE #k +lk 10 sesame");
         ASSERT_TRUE(r.rec.Next("packet.mode"));
       },
       {"JOIN #k,#open sesame"}},
      {"MODE +k then -k",
       [](Rejoin& r) {
         ASSERT_FALSE(r.client->Send("JOIN #k old"));
         r.Joined("#k");
         r.server.SendLine(":op!o@h MODE #k -k old");
         ASSERT_TRUE(r.rec.Next("packet.mode"));
       },
       {"JOIN #open,#k"}},
      {"a key hidden as *",
       [](Rejoin& r) {
         r.Joined("#k");
         r.server.SendLine(":irc.test 324 Test #k +k *");
         ASSERT_TRUE(r.rec.Next("packet.324"));
       },
       {"JOIN #open,#k"}},
      {"a new key replaces the old",
       [](Rejoin& r) {
         ASSERT_FALSE(r.client->Send("JOIN #k old"));
         r.Joined("#k");
         r.server.SendLine(":op!o@h MODE #k +k new");
         ASSERT_TRUE(r.rec.Next("packet.mode"));
       },
       {"JOIN #k,#open new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rejoin r;
    r.Joined("#open");
    c.learn(r);
    EXPECT_THAT(r.Back(), ElementsAreArray(c.joins));
  }
}

// Keyed channels go first so each key lines up with its channel; the lines
// stay within 510 bytes and carry every channel with its key.
TEST(Rejoin, ManyKeyedChannelsStayWithinTheLineLimit) {
  Rejoin r;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "#channel-with-a-long-name-" + std::to_string(i);
    const std::string key = i % 3 ? "" : "key-number-" + std::to_string(i);
    ASSERT_FALSE(r.client->Send(key.empty() ? "JOIN " + name : "JOIN " + name + " " + key));
    r.Joined(name);
    want[name] = key;
  }
  const auto joins = r.Back();
  ASSERT_GT(joins.size(), 1u);
  std::map<std::string, std::string> got;
  bool unkeyedSeen = false;
  for (const auto& line : joins) {
    EXPECT_LE(line.size(), 510u) << line;
    const auto keys = joinChannels(line);
    for (const auto& [channel, key] : keys) {
      // No keyed channel after an unkeyed one.
      if (key.empty())
        unkeyedSeen = true;
      else
        EXPECT_FALSE(unkeyedSeen) << channel;
      got[channel] = key;
    }
  }
  EXPECT_EQ(got, want);
}

TEST(Rejoin, ARefusedRejoinMarksTheChannelNotJoined) {
  const std::vector<std::string> numerics = {"403", "405", "471", "473", "474", "475", "477", "489"};
  for (const auto& numeric : numerics) {
    SCOPED_TRACE(numeric);
    Rejoin r;
    r.Joined("#c", "Test @alice bob");
    r.Joined("#ok", "Test carol");
    const std::string id = r.IDOf("#c");
    ASSERT_EQ(r.Members("#c"), 3u);
    EXPECT_THAT(r.Back(), ElementsAreArray({"JOIN #c,#ok"}));
    r.server.SendLine(":irc.test " + numeric + " Test #c :Cannot join channel");
    auto e = r.rec.Next("error.rejoin");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Text, "Rejoin of #c refused: Cannot join channel");
    auto ch = r.client->Channel("#c");
    ASSERT_TRUE(ch);
    EXPECT_FALSE(ch->Joined());
    EXPECT_EQ(r.Members("#c"), 0u);
    EXPECT_EQ(r.IDOf("#c"), id);
    // The other channel of the rejoin is unaffected.
    r.Joined("#ok", "Test carol");
    EXPECT_TRUE(r.client->Channel("#ok")->Joined());
    // A later JOIN fills it again.
    ASSERT_FALSE(r.client->Send("JOIN #c"));
    r.Joined("#c", "Test @alice");
    EXPECT_TRUE(ch->Joined());
    EXPECT_EQ(r.Members("#c"), 2u);
    EXPECT_EQ(r.IDOf("#c"), id);
  }
}

// Refusals of channels that are no part of the rejoin, or that joined
// already, change nothing.
TEST(Rejoin, OtherRefusalsChangeNothing) {
  Rejoin r;
  r.Joined("#c", "Test alice");
  EXPECT_THAT(r.Back(), ElementsAreArray({"JOIN #c"}));
  r.Joined("#c", "Test alice");
  r.server.SendLine(":irc.test 475 Test #c :Cannot join channel (+k)");
  r.server.SendLine(":irc.test 473 Test #new :Cannot join channel (+i)");
  r.server.SendLine("PING :sync");
  ASSERT_TRUE(r.server.ExpectLine("PONG :sync"));
  EXPECT_FALSE(r.SawSoFar("error.rejoin"));
  EXPECT_TRUE(r.client->Channel("#c")->Joined());
  EXPECT_EQ(r.Members("#c"), 2u);
}

// ---------------------------------------------------------------------------
// Quit.

TEST(Quit, TheQuitLineGoesAheadOfTheQueue) {
  Session s(reconnecting(), drawing(drawMid));
  s.Connect();
  s.Ready();
  s.LinesSoFar();
  for (int i = 0; i < 100; ++i) s.client->SendQueued("PRIVMSG #c :" + std::to_string(i));
  auto quit = std::async(std::launch::async, [&] { return s.client->Quit("gone fishing"); });
  std::vector<std::string> before;
  while (auto line = s.server.ReadLine()) {
    if (*line == "QUIT :gone fishing") break;
    before.push_back(*line);
  }
  // The rate window lets one line out at once; the other 99 wait behind the QUIT.
  EXPECT_LE(before.size(), 1u);
  // Quit waits for the server to close.
  EXPECT_EQ(quit.wait_for(300ms), std::future_status::timeout);
  s.server.Close();
  ASSERT_EQ(quit.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(quit.get());
  ASSERT_TRUE(s.rec.Next("client.disconnect"));
  s.clock->Advance(10min);
  EXPECT_FALSE(s.SawSoFar("client.reconnecting"));
  EXPECT_FALSE(s.SawSoFar("client.connecting"));
}

TEST(Quit, ReturnsAtTheDeadlineAgainstAServerThatNeverCloses) {
  Hooks hooks = drawing(drawMid);
  hooks.quitTimeout = 3s;
  Session s(reconnecting(), hooks);
  s.Connect();
  s.Ready();
  auto quit = std::async(std::launch::async, [&] { return s.client->Quit("bye"); });
  EXPECT_TRUE(s.server.ExpectLine("QUIT :bye"));
  s.clock->Advance(2999ms);
  EXPECT_EQ(quit.wait_for(300ms), std::future_status::timeout);
  s.clock->Advance(1ms);
  ASSERT_EQ(quit.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(quit.get());
  EXPECT_FALSE(s.client->Connected());
  auto e = s.rec.Next("error.read");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text, "Read failed: EOF");
  s.clock->Advance(10min);
  EXPECT_FALSE(s.SawSoFar("client.reconnecting"));
  EXPECT_FALSE(s.SawSoFar("client.connecting"));
}

TEST(Quit, FromAHandlerReturnsAtOnce) {
  Session s(reconnecting(), drawing(drawMid));
  std::promise<Error> result;
  s.client->AddHandler([&](Event& e, Client& client) {
    if (e.Name() == "hook.ready") result.set_value(client.Quit("from a handler"));
  });
  s.Connect();
  ASSERT_TRUE(s.server.Register());
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_TRUE(s.server.ExpectLine("QUIT :from a handler"));
  s.server.Close();
  ASSERT_TRUE(s.rec.Next("client.disconnect"));
  s.clock->Advance(10min);
  EXPECT_FALSE(s.SawSoFar("client.connecting"));
}

TEST(Quit, WithoutAConnection) {
  Session s(reconnecting(), drawing(drawMid));
  EXPECT_EQ(s.client->Quit("bye"), ErrNoConnection);
  EXPECT_EQ(s.client->Quit("two\r\nlines"), ErrInvalidLine);
}

}  // namespace
}  // namespace irc
