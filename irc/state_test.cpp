/*
 * Checks the client's snapshot and the JSON made from it in three situations: a client nobody has
 * touched, one fed parsed lines through Emit with no connection, and one that negotiates
 * capabilities with a scripted server. The tests read the struct's fields for state and compare
 * text where the exact output matters.
 */
#include "irc/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "irc/client.hpp"
#include "irc/testing/client_harness.hpp"
#include "irc/testing/event_recorder.hpp"
#include "irc/testing/script_server.hpp"

namespace irc {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

std::string Compact(const ClientState& s) {
  std::string out;
  EXPECT_TRUE(s.MarshalJSON(out));
  return out;
}

TEST(ClientState, NewClientByteForByte) {
  auto root = Context::Background();
  auto client = New(root, testing::TestConfig());
  auto s = client->State();
  ASSERT_EQ(s.Targets.size(), 1u);
  // No "account" key appears because no login is configured, and the status target has no "users"
  // key because its list is empty. The two IDs differ from run to run, so they are spliced in from
  // the snapshot.
  EXPECT_EQ(Compact(s),
            R"({"id":")" + client->ID() +
                R"(","nick":"","user":"","host":"","connected":false,"quit":false,)"
                R"("isupport":{"raw":{},"prefixMap":null,"modeOrder":"","prefixOrder":"","channelModes":null},)"
                R"("caps":[],"targets":[{"id":")" +
                s.Targets[0].ID + R"(","kind":"status","name":"Status"}]})");
  EXPECT_NE(s.Targets[0].ID, client->ID());

  std::string indented;
  ASSERT_TRUE(s.MarshalJSON(indented, 4));
  // A key of the outer object sits one level deep, so indent 4 puts four spaces before it; an
  // empty array stays closed on its line.
  EXPECT_THAT(indented, ::testing::HasSubstr("\n    \"caps\": [],\n"));
  root->Cancel();
}

TEST(ClientState, TargetsCarryTheirUsers) {
  auto root = Context::Background();
  auto client = New(root, testing::TestConfig());
  // No 005 line is fed here, so the store is filled by hand. PREFIX pairs o with @ and v with +,
  // which gives the @ in "@alice" its meaning.
  client->ISupport().Set("CHANTYPES", "#");
  client->ISupport().Set("PREFIX", "(ov)@+");
  for (const char* line :
       {":irc.test 001 Test :Welcome", ":Test!t@h JOIN #test", ":irc.test 353 Test = #test :Test bob @alice",
        ":irc.test 366 Test #test :End", ":carol!c@carol.example PRIVMSG Test :hi"}) {
    Event e;
    ASSERT_FALSE(ParsePacket(line, e));
    // Each event is waited for before the next goes out, since later lines build on earlier ones:
    // the names in 353 belong to the channel that the JOIN opened.
    ASSERT_TRUE(client->Emit(std::move(e))->WaitFor(5s));
  }
  auto s = client->State();
  // The status target comes first, then #test from the JOIN, then the query that carol's private
  // message opened.
  ASSERT_EQ(s.Targets.size(), 3u);
  EXPECT_EQ(s.Nick, "Test");
  std::vector<std::string> channel;
  for (const auto& u : s.Targets[1].Users) channel.push_back(u.PrefixedNick);
  // The server sent "Test bob @alice". The operator comes first and the rest follow by nick
  // regardless of case; plain byte order would put "Test" before "bob".
  EXPECT_THAT(channel, ElementsAre("@alice", "bob", "Test"));
  ASSERT_EQ(s.Targets[2].Users.size(), 1u);
  EXPECT_EQ(s.Targets[2].Users[0].Host, "carol.example");

  std::string json = Compact(s);
  EXPECT_THAT(json, ::testing::HasSubstr(R"("kind":"query","name":"carol","users":[{"nick":"carol","user":"c",)"
                                         R"("host":"carol.example","modes":"","prefixes":"","prefixedNick":""}]})"));
  EXPECT_THAT(json, ::testing::HasSubstr(R"("isupport":{"raw":{"CHANTYPES":"#","PREFIX":"(ov)@+"},)"));
  root->Cancel();
}

// Caps come sorted and without the disabled ones; the ready flag is "quit".
TEST(ClientState, CapsAndConnectionFlagsFollowTheServer) {
  testing::ScriptServer server;
  testing::EventRecorder recorder;
  auto root = Context::Background();
  auto client = New(root, testing::TestConfig());
  client->AddHandler(recorder.Handle());
  ASSERT_FALSE(client->Connect(server.Address(), false));
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.ExpectLine("CAP LS 302"));
  server.SendLine(":irc.test CAP * LS :server-time multi-prefix away-notify");
  ASSERT_TRUE(server.ExpectLine("CAP REQ :server-time multi-prefix away-notify"));
  server.SendLine(":irc.test CAP * ACK :server-time multi-prefix away-notify");
  ASSERT_TRUE(server.ExpectLine("CAP END"));
  server.SendLine(":irc.test 001 Test :Welcome");
  server.SendLine(":irc.test 422 Test :No MOTD");
  ASSERT_TRUE(recorder.Next("hook.ready"));

  auto s = client->State();
  EXPECT_TRUE(s.Connected);
  EXPECT_TRUE(s.Ready);
  EXPECT_THAT(s.Caps, ElementsAre("away-notify", "multi-prefix", "server-time"));
  EXPECT_THAT(Compact(s), ::testing::HasSubstr(R"("connected":true,"quit":true,)"));

  server.SendLine(":irc.test CAP Test DEL :multi-prefix");
  server.SendLine(":irc.test PING :sync");
  // The PING was sent after the DEL on the same connection, so its event tells the test that the
  // removal has been handled. Without it the snapshot could be taken too early.
  ASSERT_TRUE(recorder.Next("packet.ping"));
  EXPECT_THAT(client->State().Caps, ElementsAre("away-notify", "server-time"));

  server.Close();
  ASSERT_TRUE(recorder.Next("client.disconnect"));
  // The earlier snapshot does not follow the client, so a new one is taken once the disconnect
  // event has arrived.
  s = client->State();
  EXPECT_FALSE(s.Connected);
  EXPECT_FALSE(s.Ready);
  root->Cancel();
}

}  // namespace
}  // namespace irc
