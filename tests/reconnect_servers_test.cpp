// Reconnection against a real server that restarts: the library client and
// wrenshell come back, rejoin a keyed and an open channel with user lists
// that match the server's NAMES, and a channel that became invite-only while
// they were away is marked not joined.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "irc/client.hpp"
#include "irc/testing/live_client.hpp"
#include "irc/testing/process.hpp"
#include "irc/testing/raw_irc_client.hpp"
#include "irc/testing/test_server.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using testing::RawIrcClient;

// The prefixed nicks of the server's NAMES reply for channel, sorted.
std::set<std::string> serverNames(RawIrcClient& raw, const std::string& channel) {
  raw.Send("NAMES " + channel);
  std::set<std::string> out;
  for (;;) {
    auto line = raw.ReadLine(10s);
    if (!line) break;
    if (line->find(" 366 ") != std::string::npos) break;
    if (line->find(" 353 ") == std::string::npos) continue;
    std::string names = line->substr(line->find(" :", 1) + 2);
    std::size_t start = 0;
    while (start < names.size()) {
      auto sp = names.find(' ', start);
      if (sp == std::string::npos) sp = names.size();
      if (sp > start) out.insert(names.substr(start, sp - start));
      start = sp + 1;
    }
  }
  return out;
}

// The channels as the keeper makes them after the restart: #keyed with a
// key, #open, and #invite invite-only.
std::unique_ptr<RawIrcClient> keepChannels(testing::TestServer& server) {
  auto keeper = std::make_unique<RawIrcClient>(server.Port(), "keeper");
  EXPECT_TRUE(keeper->Registered()) << server.LogText();
  keeper->Send("JOIN #keyed,#open,#invite");
  keeper->Send("MODE #keyed +k sesame");
  keeper->Send("MODE #invite +i");
  EXPECT_TRUE(keeper->WaitFor("MODE #invite"));
  return keeper;
}

TEST(ReconnectServers, LibraryClientComesBackThroughARestart) {
  auto server = testing::StartTestServer("inspircd");
  Config cfg;
  cfg.Nick = "Tester";
  cfg.User = "tester";
  cfg.Reconnect = true;
  // Long enough for the keeper to set the channels up first.
  cfg.ReconnectMin = 2000ms;
  cfg.ReconnectMax = 4000ms;
  testing::LiveClient live(cfg);
  Client& client = *live.client;
  ASSERT_FALSE(client.Connect(server->Address(), false));
  ASSERT_TRUE(live.Await("hook.ready")) << server->LogText();
  ASSERT_FALSE(client.Send("JOIN #keyed sesame"));
  ASSERT_FALSE(client.Send("JOIN #open,#invite"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(live.Await("packet.366"));
  const std::string keyedID = live.IDOf("channel", "#keyed"), inviteID = live.IDOf("channel", "#invite");

  server->Restart();
  auto keeper = keepChannels(*server);
  ASSERT_TRUE(live.Await("client.reconnecting"));
  ASSERT_TRUE(live.Await("hook.ready", 30s)) << live.LastEvents();

  auto refused = live.Await("error.rejoin");
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused->Text, ::testing::StartsWith("Rejoin of #invite refused: "));
  auto invite = client.Channel("#invite");
  ASSERT_TRUE(invite);
  EXPECT_FALSE(invite->Joined());
  EXPECT_TRUE(invite->UserList().Users().empty());
  EXPECT_EQ(live.IDOf("channel", "#invite"), inviteID);

  for (const std::string channel : {"#keyed", "#open"}) {
    SCOPED_TRACE(channel);
    ASSERT_TRUE(live.Seen(
        "packet.366", [&](const Event& e) { return e.Arg(1) == channel; }, 20s));
    auto ch = client.Channel(channel);
    ASSERT_TRUE(ch);
    EXPECT_TRUE(ch->Joined());
    const auto roster = live.Roster(channel);
    EXPECT_EQ(std::set<std::string>(roster.begin(), roster.end()), serverNames(*keeper, channel));
    EXPECT_THAT(roster, ::testing::Contains("@keeper"));
    EXPECT_THAT(roster, ::testing::Contains("Tester"));
  }
  EXPECT_EQ(live.IDOf("channel", "#keyed"), keyedID);
  EXPECT_TRUE(client.Quit("done") == Error());
}

TEST(ReconnectServers, WrenshellComesBackThroughARestart) {
  auto server = testing::StartTestServer("inspircd");
  testing::Process shell({WRENSHELL_PATH, "-server", server->Address(), "-nick", "Shell", "-reconnect",
                          "-reconnect-min", "100ms", "-reconnect-max", "1s"});
  ASSERT_TRUE(shell.WaitStdout("\"name\": \"hook.ready\"", 1, 20s)) << shell.Stdout().substr(0, 4000) << shell.Stderr();
  ASSERT_TRUE(shell.Type("/join #keyed sesame"));
  ASSERT_TRUE(shell.Type("/join #open"));
  ASSERT_TRUE(shell.WaitStdout("\"name\": \"packet.366\"", 2, 10s));

  const std::size_t before = shell.Stdout().size();
  server->Restart();
  ASSERT_TRUE(shell.WaitStdoutAfter("\"name\": \"client.reconnecting\"", before, 10s)) << shell.Stderr();
  ASSERT_TRUE(shell.WaitStdoutAfter("\"name\": \"hook.ready\"", before, 30s)) << shell.Stdout().substr(before, 4000);
  const std::size_t back = shell.Stdout().find("\"name\": \"hook.ready\"", before);
  // Both channels are joined again, and the server lists it in each.
  EXPECT_TRUE(shell.WaitStdoutAfter("\"name\": \"packet.366\"", back, 10s));
  RawIrcClient peer(server->Port(), "peer");
  ASSERT_TRUE(peer.Registered());
  for (const std::string channel : {"#keyed", "#open"}) {
    bool found = false;
    for (int i = 0; i < 50 && !found; ++i) {
      found = serverNames(peer, channel).count("@Shell") || serverNames(peer, channel).count("Shell");
      if (!found) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(found) << channel << shell.Stdout().substr(back, 4000);
  }
  shell.CloseInput();
  EXPECT_EQ(shell.Wait(), 0);
}

}  // namespace
}  // namespace irc
