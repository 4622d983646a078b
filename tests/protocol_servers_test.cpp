// Registration, capabilities, ISUPPORT, nick collisions, keep-alive, TLS and
// the end of a connection, against each real server the tests start.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "irc/client.hpp"
#include "irc/testing/live_client.hpp"
#include "irc/testing/process.hpp"
#include "irc/testing/raw_irc_client.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using testing::LiveClient;
using testing::RawIrcClient;
using testing::ServerTest;

// InspIRCd completes a registration about a second after its last line.
constexpr auto readyTimeout = 20s;

Config defaultConfig(std::string nick = "Test") {
  Config c;
  c.Nick = std::move(nick);
  c.Alternatives = {c.Nick + "2", c.Nick + "3"};
  c.User = "test";
  c.Languages = {"en"};
  return c;
}

Config nickConfig(std::string nick, std::vector<std::string> alternatives) {
  Config c;
  c.Nick = std::move(nick);
  c.Alternatives = std::move(alternatives);
  c.User = "test";
  return c;
}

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

// What each server offers with the test configuration.
struct ServerTraits {
  std::vector<std::string> caps;  // offered and granted
  std::string prefix;             // ISUPPORT PREFIX
  std::string casemapping;
};

const ServerTraits& traits(const std::string& kind) {
  static const std::map<std::string, ServerTraits> all = {
      {"inspircd",
       {{"server-time", "cap-notify", "multi-prefix", "userhost-in-names", "away-notify", "account-notify",
         "extended-join", "chghost", "echo-message"},
        "(ov)@+",
        "rfc1459"}},
      {"ngircd", {{"multi-prefix"}, "(qaohv)~&@%+", "ascii"}},
      {"hybrid",
       {{"account-notify", "away-notify", "cap-notify", "chghost", "extended-join", "multi-prefix",
         "userhost-in-names"},
        "(ohv)@%+",
        "ascii"}},
  };
  return all.at(kind);
}

// ---- Registration and readiness, caps and ISUPPORT.

class Registration : public ServerTest {};

TEST_P(Registration, RegistersByItselfAndEnablesTheGrantedCaps) {
  auto& server = StartServer();
  LiveClient c(defaultConfig());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(c.client->Connect(server.Address(), false));
  ASSERT_TRUE(c.Await("hook.ready", readyTimeout)) << server.LogText();
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("registration_ms", std::to_string(ms));
  std::printf("registration on %s: %.1f ms\n", GetParam().c_str(), ms);
  EXPECT_TRUE(c.client->Ready());
  EXPECT_EQ(c.client->Nick(), "Test");
  // The WHO reply for our own nick came with the registration; without
  // ident the servers give the user name with or without a tilde.
  ASSERT_TRUE(c.KnowsHost());
  EXPECT_TRUE(c.client->User() == "test" || c.client->User() == "~test") << c.client->User();
  EXPECT_EQ(c.client->Host(), "127.0.0.1");

  std::set<std::string> granted;
  for (const auto& e : c.rec.All()) {
    if (e->Name() != "packet.cap" || e->Args.size() < 2) continue;
    auto tokens = splitSpaces(e->Arg(2));
    if (e->Args[1] == "ACK") granted.insert(tokens.begin(), tokens.end());
  }
  for (const auto& cap : traits(GetParam()).caps) EXPECT_TRUE(granted.count(cap)) << cap;
  for (const auto& cap : granted) EXPECT_TRUE(c.client->CapEnabled(cap)) << cap;
  EXPECT_FALSE(c.client->CapEnabled("sasl"));
}

TEST_P(Registration, LearnsTheServersISupport) {
  auto& server = StartServer();
  LiveClient c(defaultConfig());
  ASSERT_FALSE(c.client->Connect(server.Address(), false));
  ASSERT_TRUE(c.Await("hook.ready", readyTimeout)) << server.LogText();
  const auto state = c.client->ISupport().State();
  ASSERT_TRUE(state.Raw);
  const auto& raw = *state.Raw;
  auto value = [&](const std::string& key) { return raw.count(key) ? raw.at(key) : "<none>"; };
  EXPECT_EQ(value("NETWORK"), "TestNet");
  EXPECT_EQ(value("PREFIX"), traits(GetParam()).prefix);
  EXPECT_EQ(value("CASEMAPPING"), traits(GetParam()).casemapping);
  EXPECT_NE(value("CHANTYPES").find('#'), std::string::npos);
  EXPECT_NE(value("NICKLEN"), "<none>");
  // The ranking follows PREFIX: @ outranks + everywhere.
  EXPECT_EQ(c.client->ISupport().Mode(U'@'), U'o');
  EXPECT_EQ(c.client->ISupport().Mode(U'+'), U'v');
  EXPECT_TRUE(c.client->ISupport().IsModeHigher(U'o', U'v'));
  EXPECT_TRUE(c.client->ISupport().IsChannel("#x"));
}

// The front end on its own: no typed registration, just the server address;
// then a typed command reaches the server and its answer is printed.
TEST_P(Registration, WrenshellReachesReadyAndJoins) {
  auto& server = StartServer();
  testing::Process shell({WRENSHELL_PATH, "-server", server.Address()});
  EXPECT_TRUE(shell.WaitStdout("\"name\": \"hook.ready\"", 1, readyTimeout))
      << shell.Stdout().substr(0, 4000) << server.LogText();
  EXPECT_NE(shell.Stdout().find("\"packet.001\""), std::string::npos);

  ASSERT_TRUE(shell.Type("/join #test"));
  EXPECT_TRUE(shell.WaitStdout("\"name\": \"packet.join\"")) << shell.Stdout().substr(0, 4000);
  EXPECT_TRUE(shell.WaitStdout("\"name\": \"packet.366\""));

  // The end of standard input ends the program.
  shell.CloseInput();
  EXPECT_EQ(shell.Wait(), 0);
}

TEST_P(Registration, AnswersTheServersPing) {
  testing::TestServerOptions opts;
  opts.PingFreq = 2;  // the server drops a client that stays silent a few seconds after its PING
  auto& server = StartServer(opts);
  LiveClient c(defaultConfig());
  ASSERT_FALSE(c.client->Connect(server.Address(), false));
  ASSERT_TRUE(c.Await("hook.ready", readyTimeout)) << server.LogText();
  // Three rounds of PING are more than the server would allow unanswered.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.rec.Next("packet.ping", 10s)) << "round " << i;
  EXPECT_TRUE(c.client->Connected());
  for (const auto& e : c.rec.All()) {
    EXPECT_NE(e->Name(), "client.disconnect");
    EXPECT_NE(e->Name(), "packet.error") << e->Text;
  }
}

// TLS with the throw-away CA trusted, as a user would add their network's CA.
TEST_P(Registration, RegistersOverTls) {
  testing::TestServerOptions opts;
  opts.Tls = true;
  auto& server = StartServer(opts);
  ::setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
  LiveClient c(defaultConfig());
  ASSERT_FALSE(c.client->Connect(server.TlsAddress(), true));
  auto ready = c.Await("hook.ready", readyTimeout);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(ready) << server.LogText();
  EXPECT_EQ(c.client->Nick(), "Test");
  ASSERT_FALSE(c.client->Send("JOIN #secure"));
  EXPECT_TRUE(c.Await("packet.366"));
}

IRC_SERVERS(Registration, "inspircd", "ngircd", "hybrid");

// ---- Nick collisions.

class NickCollision : public ServerTest {};

TEST_P(NickCollision, SecondClientWithTheSameNickTakesTheFirstAlternative) {
  auto& server = StartServer();
  LiveClient first(defaultConfig()), second(defaultConfig());
  ASSERT_FALSE(first.client->Connect(server.Address(), false));
  ASSERT_TRUE(first.Await("hook.ready", readyTimeout)) << server.LogText();
  ASSERT_FALSE(second.client->Connect(server.Address(), false));
  ASSERT_TRUE(second.Await("hook.ready", readyTimeout)) << server.LogText();
  EXPECT_EQ(first.client->Nick(), "Test");
  EXPECT_EQ(second.client->Nick(), "Test2");
  EXPECT_TRUE(second.Seen("packet.433", 0ms));
}

// After registration a refused /nick leaves the nick as it was; a free one
// is taken.
TEST_P(NickCollision, NickChangeToATakenNickIsRefused) {
  auto& server = StartServer();
  RawIrcClient holder(server.Port(), "holder");
  LiveClient c(defaultConfig());
  ASSERT_FALSE(c.client->Connect(server.Address(), false));
  ASSERT_TRUE(holder.Registered()) << server.LogText();
  ASSERT_TRUE(c.Await("hook.ready", readyTimeout)) << server.LogText();
  c.client->EmitInput("/nick holder", nullptr);
  ASSERT_TRUE(c.Await("packet.433"));
  EXPECT_EQ(c.client->Nick(), "Test");
  c.client->EmitInput("/nick Fresh", nullptr);
  ASSERT_TRUE(c.Await("packet.nick"));
  EXPECT_EQ(c.client->Nick(), "Fresh");
}

IRC_SERVERS(NickCollision, "inspircd", "ngircd", "hybrid");

// Registration ends on an alternative, after a bounded number of refusals,
// however the server words its refusal. Each case names the nick the holder
// takes, the client's nick and alternatives, and the nick it must end with.
struct NickCase {
  const char* name;
  std::string holder;  // "NICKLEN" takes a nick as long as the server allows
  std::string nick;    // "NICKLEN+" is that nick and three more letters
  std::vector<std::string> alternatives;
  std::string expected;
};

const NickCase nickCases[] = {
    {"RepeatedAlternativeIsSkipped", "dup", "dup", {"dup", "dup4"}, "dup4"},
    {"EmptyAlternativeIsSkipped", "dup", "dup", {"", "dup5"}, "dup5"},
    {"RefusalInOtherLetterCase", "wren", "WREN", {"wren2"}, "wren2"},
    {"TruncatedNickIsTaken", "NICKLEN", "NICKLEN+", {"alt1", "alt2"}, "alt1"},
};

void PrintTo(const NickCase& nc, std::ostream* os) { *os << nc.name; }

class NickRefusal : public ::testing::TestWithParam<std::tuple<std::string, NickCase>> {};

TEST_P(NickRefusal, EndsOnTheRightAlternative) {
  const auto& [kind, nc] = GetParam();
  auto server = testing::StartTestServer(kind);
  std::string holderNick = nc.holder, nick = nc.nick;
  if (holderNick == "NICKLEN") {
    RawIrcClient probe(server->Port(), "probe");
    auto line = probe.WaitFor("NICKLEN=");
    ASSERT_TRUE(line);
    const auto at = line->find("NICKLEN=") + 8;
    holderNick =
        std::string("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz").substr(0, std::stoul(line->substr(at)));
    nick = holderNick + "XYZ";
  }
  RawIrcClient holder(server->Port(), holderNick);
  ASSERT_TRUE(holder.Registered()) << server->LogText();
  LiveClient c(nickConfig(nick, nc.alternatives));
  ASSERT_FALSE(c.client->Connect(server->Address(), false));
  c.Await("hook.ready", 10s);
  EXPECT_EQ(c.client->Nick(), nc.expected);
  // One refusal per candidate, not a loop.
  EXPECT_LE(c.Count("packet.433") + c.Count("packet.432") + c.Count("packet.431"), 5u);
}

std::string nickCaseName(const ::testing::TestParamInfo<std::tuple<std::string, NickCase>>& info) {
  return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
}

// The cases on the servers named, by case name.
std::vector<std::tuple<std::string, NickCase>> nickRuns(std::vector<std::string> kinds,
                                                        std::vector<std::string_view> names) {
  std::vector<std::tuple<std::string, NickCase>> out;
  for (const auto& kind : kinds)
    for (const auto& nc : nickCases)
      if (std::find(names.begin(), names.end(), nc.name) != names.end()) out.emplace_back(kind, nc);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Servers, NickRefusal,
                         ::testing::ValuesIn(nickRuns({"inspircd", "ngircd", "hybrid"},
                                                      {"RefusalInOtherLetterCase", "TruncatedNickIsTaken",
                                                       "RepeatedAlternativeIsSkipped", "EmptyAlternativeIsSkipped"})),
                         nickCaseName);

// ---- The end of a connection: an operator's KILL and the server going away.

class Disconnection : public ServerTest {};

TEST_P(Disconnection, KillIsReportedAndEndsTheConnection) {
  auto& server = StartServer();
  RawIrcClient oper(server.Port(), "boss");
  LiveClient c(defaultConfig());
  ASSERT_FALSE(c.client->Connect(server.Address(), false));
  ASSERT_TRUE(oper.Registered()) << server.LogText();
  oper.Send("OPER " + server.OperName() + " " + server.OperPassword());
  ASSERT_TRUE(oper.WaitFor(" 381 ")) << server.LogText();
  ASSERT_TRUE(c.Await("hook.ready", readyTimeout)) << server.LogText();
  oper.Send("KILL Test :go away");
  ASSERT_TRUE(c.Seen("client.disconnect")) << c.LastEvents();
  // The server says why: an ERROR, a KILL, or both.
  auto told = c.Seen("packet.error", 0ms);
  if (!told) told = c.Seen("packet.kill", 0ms);
  ASSERT_TRUE(told) << c.LastEvents();
  EXPECT_FALSE(c.client->Connected());
}

TEST_P(Disconnection, ServerShutdownEndsTheConnection) {
  auto& server = StartServer();
  LiveClient c(defaultConfig());
  ASSERT_FALSE(c.client->Connect(server.Address(), false));
  ASSERT_TRUE(c.Await("hook.ready", readyTimeout)) << server.LogText();
  server.Stop();
  ASSERT_TRUE(c.Seen("client.disconnect")) << c.LastEvents();
  EXPECT_FALSE(c.client->Connected());
}

IRC_SERVERS(Disconnection, "inspircd", "ngircd", "hybrid");

}  // namespace
}  // namespace irc
