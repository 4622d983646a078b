// Channels, queries and their user lists against a real InspIRCd, with a
// second, raw client in the same channel; then the server restarts and the
// client comes back to its channels under the same target IDs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "irc/client.hpp"
#include "irc/testing/event_recorder.hpp"
#include "irc/testing/inspircd.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr auto slow = 20s;  // registration takes about a second per client

// A bare IRC connection for the other party in the channel.
class RawClient {
 public:
  RawClient(std::uint16_t port, const std::string& nick) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    Send("NICK " + nick);
    Send("USER " + nick + " 0 * :" + nick);
  }
  ~RawClient() { ::close(fd); }

  void Send(const std::string& line) {
    std::string l = line + "\r\n";
    (void)!::write(fd, l.data(), l.size());
  }

  // Reads lines (answering PINGs) until one contains `needle`.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = slow) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto nl = buffer.find("\r\n"); nl != std::string::npos; nl = buffer.find("\r\n")) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 2);
        if (line.rfind("PING ", 0) == 0) Send("PONG " + line.substr(5));
        if (line.find(needle) != std::string::npos) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      buffer.append(buf, std::size_t(n));
    }
  }

 private:
  int fd = -1;
  std::string buffer;
};

Config testConfig() {
  Config c;
  c.Nick = "Tester";
  c.User = "tester";
  return c;
}

class TargetsInspIRCd : public ::testing::Test {
 protected:
  void SetUp() override {
    client->AddHandler(recorder.Handle());
    ASSERT_FALSE(client->Connect(server.Address(), false));
    ASSERT_TRUE(recorder.Next("hook.ready", slow)) << server.LogText();
  }
  void TearDown() override { root->Cancel(); }

  // Waits for an event of that name that satisfies pred.
  template <class Pred>
  std::shared_ptr<Event> Await(std::string_view name, Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + slow;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = recorder.Next(name, 1s);
      if (e && pred(*e)) return e;
    }
    std::string seen;
    auto names = recorder.Names();
    for (std::size_t i = names.size() > 40 ? names.size() - 40 : 0; i < names.size(); ++i) seen += " " + names[i];
    ADD_FAILURE() << "no matching " << name << "; last events:" << seen;
    return nullptr;
  }
  std::shared_ptr<Event> Await(std::string_view name) {
    return Await(name, [](const Event&) { return true; });
  }

  std::vector<std::string> Roster() {
    std::vector<std::string> out;
    if (auto ch = client->Channel("#room")) {
      for (const auto& u : ch->UserList().Users()) out.push_back(u.PrefixedNick);
    }
    return out;
  }

  std::string IDOf(std::string_view kind, std::string_view name) {
    for (const auto& t : client->State().Targets) {
      if (t.Kind == kind && t.Name == name) return t.ID;
    }
    return "";
  }

  testing::InspIRCd server;
  testing::EventRecorder recorder;
  ContextPtr root = Context::Background();
  std::shared_ptr<Client> client = New(root, testConfig());
};

TEST_F(TargetsInspIRCd, ChannelLifeAndRejoinAfterTheServerRestarts) {
  // The test server loads namesx, uhnames and the IRCv3 modules.
  EXPECT_TRUE(client->CapEnabled("multi-prefix"));
  EXPECT_TRUE(client->CapEnabled("userhost-in-names"));
  EXPECT_TRUE(client->CapEnabled("away-notify"));
  ASSERT_FALSE(client->Send("JOIN #room"));
  auto join = Await("packet.join");
  ASSERT_TRUE(join);
  auto room = client->Channel("#room");
  ASSERT_TRUE(room);
  EXPECT_EQ(join->TargetID(room.get()), IDOf("channel", "#room"));
  ASSERT_TRUE(Await("packet.366"));
  EXPECT_THAT(Roster(), ElementsAre("@Tester"));
  if (client->CapEnabled("userhost-in-names") || client->CapEnabled("extended-join")) {
    EXPECT_FALSE(room->UserList().User("Tester")->Host.empty());
  }

  RawClient other(server.Port(), "other");
  ASSERT_TRUE(other.WaitFor(" 001 "));
  other.Send("JOIN #room");
  ASSERT_TRUE(Await("packet.join", [](const Event& e) { return e.Nick == "other"; }));
  EXPECT_THAT(Roster(), ElementsAre("@Tester", "other"));

  ASSERT_FALSE(client->Send("MODE #room +v other"));
  ASSERT_TRUE(Await("packet.mode"));
  EXPECT_THAT(Roster(), ElementsAre("@Tester", "+other"));
  ASSERT_FALSE(client->Send("MODE #room +o other"));
  ASSERT_TRUE(Await("packet.mode"));
  EXPECT_THAT(Roster(), ElementsAre("@other", "@Tester"));

  // A fresh NAMES reply: with multi-prefix every prefix of a member shows.
  ASSERT_FALSE(client->Send("NAMES #room"));
  ASSERT_TRUE(Await("packet.366"));
  auto otherUser = room->UserList().User("other");
  ASSERT_TRUE(otherUser);
  EXPECT_EQ(otherUser->Prefixes, client->CapEnabled("multi-prefix") ? "@+" : "@");
  if (client->CapEnabled("userhost-in-names")) {
    EXPECT_FALSE(otherUser->Host.empty());
  }

  other.Send("NICK other2");
  auto nick = Await("packet.nick");
  ASSERT_TRUE(nick);
  EXPECT_EQ(nick->Targets().size(), 1u);
  EXPECT_THAT(Roster(), ElementsAre("@other2", "@Tester"));

  if (client->CapEnabled("away-notify")) {
    other.Send("AWAY :lunch");
    ASSERT_TRUE(Await("packet.away"));
    EXPECT_EQ(room->UserList().User("other2")->Away, "lunch");
    other.Send("AWAY");
    ASSERT_TRUE(Await("packet.away"));
    EXPECT_EQ(room->UserList().User("other2")->Away, "");
  }

  other.Send("PRIVMSG Tester :psst");
  auto pm = Await("packet.privmsg");
  ASSERT_TRUE(pm);
  auto query = client->Query("other2");
  ASSERT_TRUE(query);
  EXPECT_EQ(pm->RenderTags["spawned"], IDOf("query", "other2"));

  other.Send("PRIVMSG #room :hello all");
  auto said = Await("packet.privmsg", [](const Event& e) { return e.Arg(0) == "#room"; });
  ASSERT_TRUE(said);
  EXPECT_EQ(said->RenderTags["prefixedNick"], "@other2");

  other.Send("PART #room :brb");
  ASSERT_TRUE(Await("packet.part"));
  EXPECT_THAT(Roster(), ElementsAre("@Tester"));
  other.Send("JOIN #room");
  ASSERT_TRUE(Await("packet.join", [](const Event& e) { return e.Nick == "other2"; }));
  other.Send("QUIT :done");
  auto quit = Await("packet.quit");
  ASSERT_TRUE(quit);
  // The channel and the query share the quitting user, in registry order.
  std::vector<std::string> reached;
  for (const auto& t : quit->Targets()) reached.push_back(t->Name());
  EXPECT_THAT(reached, ElementsAre("#room", "other2"));
  EXPECT_THAT(Roster(), ElementsAre("@Tester"));

  // Someone is in the channel when the server goes away; after the restart
  // the channel is new and empty, and the client must not remember them.
  RawClient third(server.Port(), "third");
  ASSERT_TRUE(third.WaitFor(" 001 "));
  third.Send("JOIN #room");
  ASSERT_TRUE(Await("packet.join", [](const Event& e) { return e.Nick == "third"; }));
  const std::string roomID = IDOf("channel", "#room"), queryID = IDOf("query", "other2");

  server.Restart();
  ASSERT_TRUE(Await("client.disconnect"));
  ASSERT_FALSE(client->Connect(server.Address(), false));
  // The rejoin goes out before "hook.ready" is queued, so the server's
  // answer may be handled before it: await the answer itself.
  auto rejoin = Await("packet.join", [](const Event& e) { return e.Nick == "Tester"; });
  ASSERT_TRUE(rejoin);
  EXPECT_TRUE(client->Ready());
  EXPECT_EQ(rejoin->TargetID(client->Channel("#room").get()), roomID);
  ASSERT_TRUE(Await("packet.366"));
  EXPECT_EQ(client->Channel("#room"), room);
  EXPECT_EQ(IDOf("channel", "#room"), roomID);
  EXPECT_EQ(IDOf("query", "other2"), queryID);
  EXPECT_THAT(Roster(), ElementsAre("@Tester"));
}

}  // namespace
}  // namespace irc
