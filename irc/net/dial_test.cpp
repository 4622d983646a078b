// Dialling: the order of addresses, Happy Eyeballs on the fake clock with a
// resolver seam (no real DNS), the source address, proxies and WebSocket
// against scripted peers, and WEBIRC.
#include "irc/net/dial.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "irc/json/writer.hpp"
#include "irc/testing/client_harness.hpp"
#include "irc/testing/raw_peer.hpp"
#include "irc/wire/websocket.hpp"
#include "irc/wire_log.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::ClientHarness;
using testing::RawListener;
using testing::TestConfig;
using tcp = asio::ip::tcp;

tcp::endpoint EP(const char* a) { return tcp::endpoint(asio::ip::make_address(a), 1); }

TEST(HappyEyeballs, OrdersIPv6FirstInterleaved) {
  struct Case {
    const char* name;
    std::vector<const char*> in, out;
  } cases[] = {
      {"IPv6 first", {"192.0.2.1", "2001:db8::1"}, {"2001:db8::1", "192.0.2.1"}},
      {"interleaved, each family in order",
       {"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::1", "2001:db8::2"},
       {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2", "192.0.2.3"}},
      {"one family", {"192.0.2.2", "192.0.2.1"}, {"192.0.2.2", "192.0.2.1"}},
      {"IPv6 only", {"2001:db8::2", "2001:db8::1"}, {"2001:db8::2", "2001:db8::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<tcp::endpoint> in, out;
    for (auto a : c.in) in.push_back(EP(a));
    for (auto a : c.out) out.push_back(EP(a));
    EXPECT_EQ(detail::HappyEyeballsOrder(in), out);
  }
}

TEST(BindAddress, Parses) {
  const std::pair<const char*, const char*> good[] = {
      {"127.0.0.2", "127.0.0.2:0"}, {"::1", "[::1]:0"}, {"127.0.0.2:4000", "127.0.0.2:4000"}, {"[::1]:5", "[::1]:5"}};
  for (const auto& [text, want] : good) {
    tcp::endpoint e;
    ASSERT_FALSE(detail::ParseBindAddress(text, e)) << text;
    std::ostringstream s;
    s << e;
    EXPECT_EQ(s.str(), want);
  }
  for (const char* text : {"localhost", "127.0.0.1:x", "1.2.3.4:70000", "[::1", ""}) {
    tcp::endpoint e;
    Error err = detail::ParseBindAddress(text, e);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message(), "bind "s + text + ": invalid address");
  }
}

// A client whose resolver answers every name with the given addresses.
struct Dialling {
  explicit Dialling(std::vector<std::string> addresses, Config cfg = TestConfig(), Hooks hooks = {})
      : h(std::move(cfg), withResolver(std::move(hooks), addresses)) {
    // The client's tick is the one call scheduled before a dial.
    WaitSleepers(1);
  }

  static Hooks withResolver(Hooks hooks, std::vector<std::string> addresses) {
    hooks.resolve = [addresses](const std::string& host, std::vector<std::string>& out) {
      if (host == "nowhere.example") return Error::New("lookup nowhere.example: no such host");
      out = addresses;
      return Error();
    };
    return hooks;
  }
  // Connect on a thread of its own, since it waits for the dial.
  std::future<Error> Connect(std::string address, bool tls = false) {
    return std::async(std::launch::async, [this, address, tls] { return h.client->Connect(address, tls); });
  }
  // Waits until the dial has scheduled its next timer on the fake clock.
  bool WaitSleepers(int n) {
    for (int i = 0; i < 500; ++i) {
      if (h.clock->Sleepers() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  ClientHarness h;
};

TEST(HappyEyeballs, TheNextAddressAfter250msAndTheFirstToConnectWins) {
  testing::ScriptServer server;
  RawListener silent("::1", server.Port(), true);
  Dialling d({"127.0.0.1", "::1"});
  const int idle = d.h.clock->Sleepers();
  auto result = d.Connect("irc.example:" + std::to_string(server.Port()));
  // IPv6 first: it never answers, and IPv4 waits its turn.
  ASSERT_TRUE(d.WaitSleepers(idle + 1));
  EXPECT_FALSE(server.Accept(300ms));
  d.h.clock->Advance(249ms);
  EXPECT_FALSE(server.Accept(100ms));
  d.h.clock->Advance(1ms);
  ASSERT_TRUE(server.Accept());
  EXPECT_FALSE(result.get());
  EXPECT_EQ(server.ReadLine(), "CAP LS 302");
}

TEST(HappyEyeballs, AFailureStartsTheNextAtOnce) {
  testing::ScriptServer server;
  // Nothing listens on ::1 at the server's port: refused at once.
  Dialling d({"::1", "127.0.0.1"});
  auto result = d.Connect("irc.example:" + std::to_string(server.Port()));
  ASSERT_TRUE(server.Accept());
  EXPECT_FALSE(result.get());
}

TEST(HappyEyeballs, TheDeadlineCoversEveryAddress) {
  RawListener silent6("::1", 0, true);
  RawListener silent4("127.0.0.1", silent6.Port(), true);
  Hooks hooks;
  hooks.connectTimeout = 1s;
  Dialling d({"::1", "127.0.0.1"}, TestConfig(), hooks);
  const int idle = d.h.clock->Sleepers();
  const std::string address = "irc.example:" + std::to_string(silent6.Port());
  auto result = d.Connect(address);
  ASSERT_TRUE(d.WaitSleepers(idle + 2));  // the deadline and the delay
  d.h.clock->Advance(250ms);
  d.h.clock->Advance(750ms);
  Error err = result.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "dial tcp " + address + ": i/o timeout");
}

TEST(HappyEyeballs, OffTriesOneAfterAnother) {
  testing::ScriptServer server;
  RawListener silent("::1", server.Port(), true);
  Config cfg = TestConfig();
  cfg.DisableHappyEyeballs = true;
  Hooks hooks;
  hooks.connectTimeout = 10s;
  Dialling d({"::1", "127.0.0.1"}, cfg, hooks);
  const int idle = d.h.clock->Sleepers();
  auto result = d.Connect("irc.example:" + std::to_string(server.Port()));
  ASSERT_TRUE(d.WaitSleepers(idle + 1));  // the deadline only
  d.h.clock->Advance(2s);
  EXPECT_FALSE(server.Accept(300ms));
  d.h.clock->Advance(8s);
  Error err = result.get();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("i/o timeout"), std::string::npos);
}

TEST(Dial, ResolverErrors) {
  Dialling d({"127.0.0.1"});
  Error err = d.h.client->Connect("nowhere.example:6667", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "dial tcp nowhere.example:6667: lookup nowhere.example: no such host");
}

TEST(Dial, FromTheSourceAddress) {
  RawListener server("127.0.0.1");
  Config cfg = TestConfig();
  cfg.BindAddress = "127.0.0.2";
  ClientHarness h(cfg);
  ASSERT_FALSE(h.client->Connect(server.Address(), false));
  ASSERT_TRUE(server.Accept());
  EXPECT_EQ(server.PeerAddress(), "127.0.0.2");
  EXPECT_TRUE(server.ReadUntil("CAP LS 302\r\n"));
}

TEST(Dial, SourceAddressFailures) {
  RawListener server("127.0.0.1");
  struct Case {
    const char* bind;
    std::string message;
  } cases[] = {
      {"192.0.2.1", "bind 192.0.2.1: Cannot assign requested address"},
      {"nonsense", "bind nonsense: invalid address"},
      {"::1", "bind ::1: 127.0.0.1 has no IPv6 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    Config cfg = TestConfig();
    cfg.BindAddress = c.bind;
    ClientHarness h(cfg);
    Error err = h.client->Connect(server.Address(), false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
  }
}

// The client's masked frames, unmasked: one payload each.
std::vector<std::string> ClientFrames(RawListener& peer, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto head = peer.ReadBytes(2);
    if (!head) break;
    std::size_t len = static_cast<unsigned char>((*head)[1]) & 0x7F;
    EXPECT_TRUE((*head)[1] & 0x80) << "masked";
    if (len == 126) {
      auto ext = peer.ReadBytes(2);
      len = static_cast<unsigned char>((*ext)[0]) << 8 | static_cast<unsigned char>((*ext)[1]);
    }
    auto mask = peer.ReadBytes(4);
    auto payload = peer.ReadBytes(len);
    if (!mask || !payload) break;
    for (std::size_t k = 0; k < payload->size(); ++k) (*payload)[k] = static_cast<char>((*payload)[k] ^ (*mask)[k & 3]);
    out.push_back(std::to_string((*head)[0] & 0x0F) + ":" + *payload);
  }
  return out;
}

std::string ServerFrame(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  f.push_back(static_cast<char>(payload.size()));
  f.append(payload);
  return f;
}

// Answers the opening handshake; the request's head.
std::string AcceptWebSocket(RawListener& peer, std::string_view protocol) {
  auto head = peer.ReadUntil("\r\n\r\n");
  if (!head) return {};
  const auto k = head->find("Sec-WebSocket-Key: ");
  const std::string key = head->substr(k + 19, head->find("\r\n", k) - k - 19);
  peer.Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
            wire::WebSocketAccept(key) + "\r\nSec-WebSocket-Protocol: " + std::string(protocol) + "\r\n\r\n" +
            ServerFrame(2, ":irc NOTICE * :early"));
  return *head;
}

TEST(WebSocket, SpeaksIRCInMessages) {
  RawListener server("127.0.0.1");
  Config cfg = TestConfig();
  cfg.WebSocketOrigin = "https://web.example";
  ClientHarness h(cfg);
  auto result = std::async(std::launch::async, [&] {
    return h.client->Connect("ws://127.0.0.1:" + std::to_string(server.Port()) + "/irc", false);
  });
  ASSERT_TRUE(server.Accept());
  const std::string head = AcceptWebSocket(server, "binary.inspircd.org");
  EXPECT_TRUE(head.starts_with("GET /irc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"));
  EXPECT_NE(head.find("\r\nOrigin: https://web.example\r\n"), std::string::npos);
  ASSERT_FALSE(result.get());
  EXPECT_EQ(ClientFrames(server, 3), (std::vector<std::string>{"2:CAP LS 302", "2:NICK Test", "2:USER test 8 * :..."}));
  // The line that came with the answer, then a ping answered and a line.
  auto notice = h.rec.Next("packet.notice");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Text, "early");
  server.Send(ServerFrame(9, "hb") + ServerFrame(2, "PING :x\r\n"));
  EXPECT_THAT(ClientFrames(server, 2), ::testing::UnorderedElementsAre("10:hb", "2:PONG :x"));
  // The server's close is answered, and the connection ends.
  server.Send(ServerFrame(8, "\x03\xe8"));
  EXPECT_EQ(ClientFrames(server, 1), (std::vector<std::string>{"8:\x03\xe8"s}));
  auto end = h.rec.Next("error.read");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Text, "Read failed: EOF");
}

TEST(WebSocket, TextSubprotocolAndRefusals) {
  {
    RawListener server("127.0.0.1");
    ClientHarness h;
    auto result = std::async(std::launch::async, [&] {
      return h.client->Connect("ws://127.0.0.1:" + std::to_string(server.Port()), false);
    });
    ASSERT_TRUE(server.Accept());
    AcceptWebSocket(server, "text.ircv3.net");
    ASSERT_FALSE(result.get());
    EXPECT_EQ(ClientFrames(server, 1), (std::vector<std::string>{"1:CAP LS 302"}));
    // A masked frame from the server breaks the protocol.
    server.Send("\x82\x81\0\0\0\0x"s);
    const auto rest = ClientFrames(server, 3);
    EXPECT_EQ(rest, (std::vector<std::string>{"1:NICK Test", "1:USER test 8 * :...", "8:\x03\xea"s}));
    auto end = h.rec.Next("error.read");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->Text, "Read failed: websocket: masked frame from the server");
  }
  {
    RawListener server("127.0.0.1");
    ClientHarness h;
    auto result = std::async(std::launch::async, [&] {
      return h.client->Connect("ws://127.0.0.1:" + std::to_string(server.Port()), false);
    });
    ASSERT_TRUE(server.Accept());
    server.ReadUntil("\r\n\r\n");
    server.Send("HTTP/1.1 403 Forbidden\r\n\r\n");
    Error err = result.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "websocket: HTTP/1.1 403 Forbidden");
  }
  ClientHarness h;
  Error err = h.client->Connect("wss://127.0.0.1:1/", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "address wss://127.0.0.1:1/: wss:// and tls off disagree");
  err = h.client->Connect("ws://127.0.0.1:1/", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "address ws://127.0.0.1:1/: ws:// and tls on disagree");
}

TEST(Proxy, Socks5KeepsTheBytesAfterItsAnswer) {
  RawListener proxy("127.0.0.1");
  Config cfg = TestConfig();
  cfg.Proxy = "socks5://me:s3cret@" + proxy.Address();
  ClientHarness h(cfg);
  auto result = std::async(std::launch::async, [&] { return h.client->Connect("irc.example:6667", false); });
  ASSERT_TRUE(proxy.Accept());
  EXPECT_EQ(proxy.ReadBytes(4), "\x05\x02\x00\x02"s);
  proxy.Send("\x05\x02"s);
  EXPECT_EQ(proxy.ReadBytes(11), "\x01\x02me\x06s3cret"s);
  proxy.Send("\x01\x00"s);
  // The server's name, for the proxy to resolve.
  EXPECT_EQ(proxy.ReadBytes(18), "\x05\x01\x00\x03\x0birc.example\x1a\x0b"s);
  proxy.Send("\x05\x00\x00\x01\x7f\x00\x00\x01\x1a\x0b:irc NOTICE * :early\r\n"s);
  ASSERT_FALSE(result.get());
  EXPECT_TRUE(proxy.ReadUntil("CAP LS 302\r\n"));
  auto notice = h.rec.Next("packet.notice");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Text, "early");
}

TEST(Proxy, RefusalsReadAsTheProxySaysThem) {
  struct Case {
    const char* name;
    bool http;
    std::string answer;
    std::string message;
  } cases[] = {
      {"ruleset", false, "\x05\x00\x05\x02\x00\x01\0\0\0\0\0\0"s, "proxy: connection not allowed by ruleset"},
      {"unreachable", false, "\x05\x00\x05\x04\x00\x01\0\0\0\0\0\0"s, "proxy: host unreachable"},
      {"login", false, "\x05\x02\x01\x01"s, "proxy: authentication failed"},
      {"closed", false, "\x05"s, "proxy: connection closed during the handshake"},
      {"forbidden", true, "HTTP/1.1 403 Forbidden\r\n\r\n", "proxy: HTTP/1.1 403 Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener proxy("127.0.0.1");
    Config cfg = TestConfig();
    cfg.Proxy = std::string(c.http ? "http" : "socks5") + "://me:s3cret@" + proxy.Address();
    ClientHarness h(cfg);
    auto result = std::async(std::launch::async, [&] { return h.client->Connect("irc.example:6667", false); });
    ASSERT_TRUE(proxy.Accept());
    proxy.Send(c.answer);
    if (c.name == std::string("closed")) {
      proxy.ReadBytes(4);
      proxy.Close();
    }
    Error err = result.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(WebIRC, TheFirstLineBeforeCapLs) {
  Config cfg = TestConfig();
  cfg.WebIRCPassword = "gatepass";
  cfg.WebIRCGateway = "webgw";
  cfg.WebIRCHost = "user.example";
  cfg.WebIRCIP = "192.0.2.9";
  ClientHarness h(cfg);
  EXPECT_EQ(h.Connect(2), (std::vector<std::string>{"WEBIRC gatepass webgw user.example 192.0.2.9", "CAP LS 302"}));
  // The wire log shows the line with its password masked.
  {
    std::mutex m;
    std::vector<std::string> logged;
    Hooks hooks;
    hooks.wireLog = [&](WireDirection d, std::string_view line) {
      std::lock_guard lk(m);
      if (d == WireDirection::Written) logged.emplace_back(line);
    };
    ClientHarness logging(cfg, hooks);
    logging.Connect(2);
    std::lock_guard lk(m);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front(), "WEBIRC *** webgw user.example 192.0.2.9");
  }
  cfg.WebIRCIP = "two words";
  ClientHarness bad(cfg);
  Error err = bad.client->Connect(bad.server.Address(), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "webirc: the password, gateway, host and IP must each be one word");
}

TEST(HerdGovernor, BoundsTheDialsInFlightAcrossTheEngine) {
  auto engine = Engine::New(1, EngineOptions{.MaxDialsInFlight = 1});
  RawListener silent("127.0.0.1", 0, true);
  testing::ScriptServer server;
  Hooks hooks;
  hooks.engine = engine;
  ClientHarness first(TestConfig(), hooks), second(TestConfig(), hooks);
  auto hanging = std::async(std::launch::async, [&] { return first.client->Connect(silent.Address(), false); });
  ASSERT_TRUE(first.rec.Next("client.connecting"));
  auto waiting = std::async(std::launch::async, [&] { return second.client->Connect(server.Address(), false); });
  // The second waits for the first's slot...
  EXPECT_FALSE(server.Accept(300ms));
  // ... which its end gives back.
  first.client->Disconnect();
  EXPECT_TRUE(hanging.get());
  ASSERT_TRUE(server.Accept());
  EXPECT_FALSE(waiting.get());
}

TEST(HerdGovernor, SpreadsTheFirstReconnectionOverTheMinimumBackOff) {
  // Draws without jitter: the spread is the draw modulo 1,001 ms.
  constexpr std::uint64_t draw = std::uint64_t{1} << 62;
  for (bool governed : {false, true}) {
    SCOPED_TRACE(governed);
    Config cfg = TestConfig();
    cfg.Reconnect = true;
    cfg.ReconnectMin = 1000ms;
    Hooks hooks;
    hooks.random = [] { return draw; };
    if (governed) hooks.engine = Engine::New(1, EngineOptions{.MaxDialsInFlight = 8});
    ClientHarness h(cfg, hooks);
    h.Connect();
    h.server.Close();
    auto wait = h.rec.Next("client.reconnecting");
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->Text, "in " + std::to_string(1000 + (governed ? draw % 1001 : 0)) + "ms, attempt 1");
  }
}

TEST(Config, KeepsProxyLoginAndWebIRCPasswordOutOfItsJSON) {
  Config cfg;
  cfg.Proxy = "socks5://me:s3cret@127.0.0.1:1080";
  cfg.BindAddress = "127.0.0.2";
  cfg.WebIRCPassword = "gatepass";
  cfg.WebIRCGateway = "webgw";
  std::string out;
  json::Writer w(out);
  cfg.WriteJSON(w);
  EXPECT_NE(out.find(R"("bind":"127.0.0.2","proxy":"socks5://***@127.0.0.1:1080")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("webircPassword":"***","webircGateway":"webgw")"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  EXPECT_EQ(out.find("gatepass"), std::string::npos);
}

}  // namespace
}  // namespace irc
