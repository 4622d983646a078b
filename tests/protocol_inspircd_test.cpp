// Registration, capability negotiation and keep-alive against a real InspIRCd.

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "irc/client.hpp"
#include "irc/testing/event_recorder.hpp"
#include "irc/testing/inspircd.hpp"
#include "irc/testing/process.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;

// Registration completes about a second after the last line; allow plenty.
constexpr auto readyTimeout = 20s;

Config defaultConfig(std::string nick = "Test") {
  Config c;
  c.Nick = std::move(nick);
  c.Alternatives = {c.Nick + "2", c.Nick + "3"};
  c.User = "test";
  c.Languages = {"en"};
  return c;
}

// A client with the real clock, recording every event it handles.
struct LiveClient {
  explicit LiveClient(Config cfg = defaultConfig()) {
    client = New(ctx, std::move(cfg));
    client->AddHandler(rec.Handle());
  }
  ~LiveClient() {
    client->Destroy();
    rec.Next("client.destroy");
    ctx->Cancel();
  }
  testing::EventRecorder rec;
  ContextPtr ctx = Context::Background();
  std::shared_ptr<Client> client;
};

std::vector<std::string> splitSpaces(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto sp = s.find(' ', start);
    if (sp == std::string::npos) sp = s.size();
    if (sp > start) out.push_back(s.substr(start, sp - start));
    start = sp + 1;
  }
  return out;
}

TEST(ProtocolInspIRCd, RegistersByItselfAndEnablesTheGrantedCaps) {
  testing::InspIRCd server;
  LiveClient c;
  ASSERT_FALSE(c.client->Connect(server.Address(), false));
  ASSERT_TRUE(c.rec.Next("hook.ready", readyTimeout)) << server.LogText();
  EXPECT_TRUE(c.client->Ready());
  EXPECT_EQ(c.client->Nick(), "Test");
  // The WHO reply for our own nick came with the registration.
  for (int i = 0; i < 50 && c.client->Host().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(c.client->User() == "test" || c.client->User() == "~test") << c.client->User();
  EXPECT_FALSE(c.client->Host().empty());

  std::set<std::string> requested, granted;
  for (const auto& e : c.rec.All()) {
    if (e->Name() != "packet.cap" || e->Args.size() < 2) continue;
    auto tokens = splitSpaces(e->Arg(2));
    if (e->Args[1] == "ACK") granted.insert(tokens.begin(), tokens.end());
  }
  // The server offers at least these with its IRCv3 modules loaded.
  for (const char* cap : {"server-time", "cap-notify", "multi-prefix", "userhost-in-names", "away-notify",
                          "account-notify", "extended-join", "chghost", "echo-message"}) {
    EXPECT_TRUE(granted.count(cap)) << cap;
  }
  for (const auto& cap : granted) EXPECT_TRUE(c.client->CapEnabled(cap)) << cap;
  EXPECT_FALSE(c.client->CapEnabled("sasl"));
}

TEST(ProtocolInspIRCd, SecondClientWithTheSameNickTakesTheFirstAlternative) {
  testing::InspIRCd server;
  LiveClient first, second;
  ASSERT_FALSE(first.client->Connect(server.Address(), false));
  ASSERT_TRUE(first.rec.Next("hook.ready", readyTimeout)) << server.LogText();
  ASSERT_FALSE(second.client->Connect(server.Address(), false));
  ASSERT_TRUE(second.rec.Next("hook.ready", readyTimeout)) << server.LogText();
  EXPECT_EQ(first.client->Nick(), "Test");
  EXPECT_EQ(second.client->Nick(), "Test2");
  const auto names = second.rec.Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "packet.433"), names.end());
}

TEST(ProtocolInspIRCd, AnswersTheServersPing) {
  testing::InspIRCdOptions opts;
  opts.PingFreq = 2;  // the server drops a client that stays silent 2 s after its PING
  testing::InspIRCd server(opts);
  LiveClient c;
  ASSERT_FALSE(c.client->Connect(server.Address(), false));
  ASSERT_TRUE(c.rec.Next("hook.ready", readyTimeout)) << server.LogText();
  // Three rounds of PING are more than the server would allow unanswered.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.rec.Next("packet.ping", 10s)) << "round " << i;
  EXPECT_TRUE(c.client->Connected());
  for (const auto& e : c.rec.All()) {
    EXPECT_NE(e->Name(), "client.disconnect");
    EXPECT_NE(e->Name(), "packet.error") << e->Text;
  }
}

// The front end on its own: no typed registration, just the server address;
// then a typed command reaches the server and its answer is printed.
TEST(ProtocolInspIRCd, WrenshellReachesReadyAndJoins) {
  testing::InspIRCd server;
  testing::Process shell({WRENSHELL_PATH, "-server", server.Address()});
  EXPECT_TRUE(shell.WaitStdout("\"name\": \"hook.ready\"", 1, readyTimeout)) << shell.Stdout().substr(0, 4000)
                                                                               << server.LogText();
  EXPECT_NE(shell.Stdout().find("\"packet.001\""), std::string::npos);

  ASSERT_TRUE(shell.Type("/join #test"));
  EXPECT_TRUE(shell.WaitStdout("\"name\": \"packet.join\"")) << shell.Stdout().substr(0, 4000);
  EXPECT_TRUE(shell.WaitStdout("\"name\": \"packet.366\""));

  // The end of standard input ends the program.
  shell.CloseInput();
  EXPECT_EQ(shell.Wait(), 0);
}

}  // namespace
}  // namespace irc
