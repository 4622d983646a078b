#include "irc/handlers/mroleplay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "irc/client.hpp"
#include "irc/handlers/input.hpp"
#include "irc/testing/event_recorder.hpp"
#include "irc/testing/script_server.hpp"

namespace irc::handlers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A real client with the handlers in the front end's order, connected to a
// scripted server, registered as "Test" and joined to "#chan".
class MRoleplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.Nick = "Test";
    config.User = "tuser";
    config.SendRate = 1000;
    client = New(Context::Background(), config);
    client->AddHandler(Input);
    client->AddHandler(MRoleplay);
    client->AddHandler(recorder.Handle());
    ASSERT_FALSE(client->Connect(server.Address(), false));
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Register("Test"));
    ASSERT_TRUE(server.ExpectLine("WHO Test"));
    channel = join("#chan");
    ASSERT_TRUE(channel);
    server.SendLine(":bob!u@h PRIVMSG Test :hi");
    ASSERT_TRUE(recorder.Next("packet.privmsg"));
    query = client->Query("bob");
    ASSERT_TRUE(query);
  }

  void TearDown() override {
    if (client) client->Destroy();
  }

  std::shared_ptr<Channel> join(const std::string& name) {
    server.SendLine(":Test!tuser@host.test JOIN " + name);
    EXPECT_TRUE(recorder.Next("packet.join"));
    return client->Channel(name);
  }

  void type(std::string_view line, TargetPtr target) { client->EmitInput(line, std::move(target)); }

  // The lines the client sent up to now (see sent() in input_test.cpp).
  std::vector<std::string> sent() {
    std::vector<std::string> lines;
    for (int round = 0; round < 2; ++round) {
      const std::string mark = "SYNC " + std::to_string(++syncs);
      type("/sync " + std::to_string(syncs), nullptr);
      while (auto line = server.ReadLine()) {
        if (*line == mark) break;
        if (round == 0) lines.push_back(*line);
      }
    }
    return lines;
  }

  std::optional<std::string> nextError() {
    auto e = recorder.Next("error.input");
    if (!e) return std::nullopt;
    return e->Text;
  }

  testing::ScriptServer server;
  testing::EventRecorder recorder;
  std::shared_ptr<Client> client;
  std::shared_ptr<Channel> channel;
  std::shared_ptr<Query> query;
  int syncs = 0;
};

TEST_F(MRoleplayTest, NpcSpeechAndActionGoToChannel) {
  type("/npcc Bob hello  there", channel);
  EXPECT_THAT(sent(), ElementsAre("NPC #chan Bob :hello  there"));
  type("/npcac Bob waves", channel);
  EXPECT_THAT(sent(), ElementsAre("NPCA #chan Bob :waves"));
  type("/scenec The door creaks open.", channel);
  EXPECT_THAT(sent(), ElementsAre("SCENE #chan :The door creaks open."));
  EXPECT_THAT(recorder.Names(), ::testing::Not(::testing::Contains("error.input")));
  EXPECT_THAT(recorder.Names(), ::testing::Not(::testing::Contains("echo.action")));
}

// Misuse: an error event, and the line also reaches the server as typed.
TEST_F(MRoleplayTest, MisuseReportsAndLeavesLineToServer) {
  struct Case {
    std::string line;
    bool inQuery;
    std::string error;
    std::string asTyped;
  };
  const std::vector<Case> cases = {
      {"/npcc Bob", false, "Usage: /npcc <nick> <text...>", "NPCC Bob"},
      {"/npcac Bob ", false, "Usage: /npcac <nick> <text...>", "NPCAC Bob "},
      {"/npcc  hello", false, "Usage: /npcc <nick> <text...>", "NPCC  hello"},
      {"/scenec", false, "Usage: /scenec <text...>", "SCENEC "},
      {"/npcc Bob hello", true, "Target is not a channel", "NPCC Bob hello"},
      {"/scenec The door opens.", true, "Target is not a channel", "SCENEC The door opens."},
  };
  for (const Case& c : cases) {
    type(c.line, c.inQuery ? TargetPtr(query) : TargetPtr(channel));
    EXPECT_EQ(nextError(), c.error) << c.line;
    EXPECT_THAT(sent(), ElementsAre(c.asTyped)) << c.line;
  }
}

std::string words(std::size_t size) {
  std::string text;
  for (int k = 0; text.size() < size; ++k) text += (k % 2 == 0 ? "lorem " : "ipsumdolor ");
  text.pop_back();
  return text;
}

// Strips prefix from each line and checks that the pieces are cut at spaces,
// each as long as room allows.
void expectCut(const std::vector<std::string>& lines, std::string_view prefix, std::string_view text,
               std::size_t room) {
  ASSERT_GT(lines.size(), 1u);
  std::vector<std::string> pieces;
  for (const auto& line : lines) {
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    pieces.push_back(line.substr(prefix.size()));
  }
  std::string joined;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    EXPECT_LE(pieces[k].size(), room) << k;
    if (k + 1 < pieces.size()) {
      const std::size_t nextWord = std::min(pieces[k + 1].find(' '), pieces[k + 1].size());
      EXPECT_GT(pieces[k].size() + 1 + nextWord, room) << k;
    }
    if (k > 0) joined += ' ';
    joined += pieces[k];
  }
  EXPECT_EQ(joined, text);
}

// A text whose cut shows the room to the byte: its first piece fills the
// room exactly, and its second would take one more word with one byte more.
std::string probe(std::size_t room) { return std::string(room - 2, 'a') + " b " + std::string(room - 1, 'c') + " d"; }

TEST_F(MRoleplayTest, LongTextsAreCutToTheRelayedLine) {
  // NPC: 14 + name 3 + markers 2 + our nick 4 + 20 + channel 5.
  for (const std::string& text : {words(2000), probe(510 - 48)}) {
    type("/npcc Bob " + text, channel);
    expectCut(sent(), "NPC #chan Bob :", text, 510 - 48);
  }
  // An action adds 9.
  for (const std::string& text : {words(2000), probe(510 - 57)}) {
    type("/npcac Bob " + text, channel);
    expectCut(sent(), "NPCA #chan Bob :", text, 510 - 57);
  }
  // SCENE: 41 + our nick 4 + channel 5.
  for (const std::string& text : {words(2000), probe(510 - 50)}) {
    type("/scenec " + text, channel);
    expectCut(sent(), "SCENE #chan :", text, 510 - 50);
  }
}

TEST_F(MRoleplayTest, NoRoomLeftReportsAndSendsNothing) {
  auto longChannel = join("#" + std::string(470, 'c'));
  ASSERT_TRUE(longChannel);
  for (const char* line : {"/npcc Bob hello", "/npcac Bob waves", "/scenec The door opens."}) {
    type(line, longChannel);
    EXPECT_EQ(nextError(), "Target name too long") << line;
    EXPECT_THAT(sent(), IsEmpty()) << line;
  }
}

// A line break typed into the text is refused by the client and reported.
TEST_F(MRoleplayTest, RefusedLinesAreReportedAsSendErrors) {
  for (const std::string line : {"/npcc Bob a\rQUIT", "/npcac Bob a\nb", "/scenec a\rb"}) {
    type(line, channel);
    EXPECT_THAT(sent(), IsEmpty()) << line;
    auto error = recorder.Next("error.send");
    ASSERT_TRUE(error) << line;
    EXPECT_EQ(error->Text, "irc: line contains CR, LF or NUL") << line;
  }
  EXPECT_THAT(recorder.Names(), ::testing::Not(::testing::Contains("error.input")));
}

TEST_F(MRoleplayTest, IncomingNpcAndSceneMessagesAreMarked) {
  struct Case {
    std::string line;
    std::string name;  // of the event
    std::string nick;
    std::string text;
    std::string mark;  // empty: no render tag
  };
  const std::vector<Case> cases = {
      {":\x1F"
       "Bob\x1F!npc@npc.host PRIVMSG #chan :Hello there (Test",
       "packet.privmsg", "Bob", "Hello there", "npc"},
      {":\x1F"
       "Bob\x1F!npc@npc.host PRIVMSG #chan :\x01"
       "ACTION waves (Test)\x01",
       "ctcp.action", "Bob", "waves", "npca"},
      // The trailing marker is optional; a nick too short for its markers
      // becomes empty.
      {":\x1F"
       "Bob!npc@npc.host PRIVMSG #chan :hi",
       "packet.privmsg", "Bob", "hi", "npc"},
      {":\x1F!npc@npc.host PRIVMSG #chan :hi", "packet.privmsg", "", "hi", "npc"},
      {":\x1F\x1F!npc@npc.host PRIVMSG #chan :hi", "packet.privmsg", "", "hi", "npc"},
      {":=Scene=!scene@npc.host PRIVMSG #chan :The door opens (Test", "packet.privmsg", "=Scene=", "The door opens",
       "scene"},
      // An attribution with a space inside stays, as does a parenthesis that
      // does not follow the last space.
      {":=Scene=!scene@npc.host PRIVMSG #chan :The door opens (Test Two)", "packet.privmsg",
       "=Scene=", "The door opens (Test Two)", "scene"},
      {":=Scene=!scene@npc.host PRIVMSG #chan :The door(s) open", "packet.privmsg", "=Scene=", "The door(s) open",
       "scene"},
      {":=Scene=!scene@npc.host PRIVMSG #chan :The door x(y", "packet.privmsg", "=Scene=", "The door x(y", "scene"},
      {":=Scene=!scene@npc.host PRIVMSG #chan :(alone", "packet.privmsg", "=Scene=", "(alone", "scene"},
      {":alice!a@h PRIVMSG #chan :look over there (Test", "packet.privmsg", "alice", "look over there (Test", ""},
      {":alice!a@h PRIVMSG #chan :\x01"
       "ACTION points (Test\x01",
       "ctcp.action", "alice", "points (Test", ""},
  };
  for (const Case& c : cases) {
    server.SendLine(c.line);
    auto e = recorder.Next(c.name);
    ASSERT_TRUE(e) << c.line;
    EXPECT_EQ(e->Nick, c.nick) << c.line;
    EXPECT_EQ(e->Text, c.text) << c.line;
    auto mark = e->RenderTags.find("mRoleplay");
    if (c.mark.empty()) {
      EXPECT_EQ(mark, e->RenderTags.end()) << c.line;
    } else {
      ASSERT_NE(mark, e->RenderTags.end()) << c.line;
      EXPECT_EQ(mark->second, c.mark) << c.line;
    }
  }
}

}  // namespace
}  // namespace irc::handlers
