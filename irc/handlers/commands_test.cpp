// The input handlers through recorded commands, without a server: which lines
// they send or queue, what they emit, and whether they take the event over.
// input_test.cpp and mroleplay_test.cpp run the same commands through a
// connected client.
#include "irc/handlers/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "irc/channel.hpp"
#include "irc/handlers/input.hpp"
#include "irc/handlers/mroleplay.hpp"
#include "irc/isupport/isupport.hpp"
#include "irc/query.hpp"
#include "irc/testing/fake_commands.hpp"

namespace irc::handlers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Ctcp = testing::FakeCommands::Ctcp;

class HandlersTest : public ::testing::Test {
 protected:
  // Runs the typed line through Input and MRoleplay, in the front end's
  // order, and returns the event as the handlers left it.
  Event type(std::string_view line, TargetPtr target) {
    Event event = testing::TypedInput(line, std::move(target));
    HandleInput(event, commands);
    HandleMRoleplay(event, commands);
    return event;
  }

  // The exact prefix ":Test!tuser@host.test" from now on.
  void knowUserAndHost() {
    commands.OwnUser = "tuser";
    commands.OwnHost = "host.test";
  }

  std::shared_ptr<Channel> channelNamed(std::string name) {
    return std::make_shared<Channel>(std::move(name), isupport);
  }

  void expectNothingOut() const {
    EXPECT_THAT(commands.Sent, IsEmpty());
    EXPECT_THAT(commands.Queued, IsEmpty());
    EXPECT_THAT(commands.Ctcps, IsEmpty());
  }

  isupport::ISupport isupport;
  std::shared_ptr<Channel> channel = channelNamed("#chan");
  std::shared_ptr<Query> query = std::make_shared<Query>(list::User{.Nick = "bob"});
  testing::FakeCommands commands;
};

TEST_F(HandlersTest, CommandsSendTheirLines) {
  struct Case {
    std::string line;
    TargetPtr target;
    std::vector<std::string> sent;  // written at once
    std::vector<std::string> queued;
    std::vector<Ctcp> ctcps;
    std::vector<std::string> echoes;  // texts of "echo.action"
  };
  const std::vector<Case> cases = {
      {"hello  world", channel, {}, {"PRIVMSG #chan :hello  world"}, {}, {}},
      {"hi there", query, {}, {"PRIVMSG bob :hi there"}, {}, {}},
      {"/msg bob hello there", channel, {"PRIVMSG bob :hello there"}, {}, {}, {}},
      {"/msg #other hi", nullptr, {"PRIVMSG #other :hi"}, {}, {}, {}},
      {"/me waves", channel, {}, {}, {{"ACTION", "#chan", false, "waves"}}, {"waves"}},
      {"/action waves", query, {}, {}, {{"ACTION", "bob", false, "waves"}}, {"waves"}},
      {"/describe bob waves  at you", channel, {}, {}, {{"ACTION", "bob", false, "waves  at you"}}, {"waves  at you"}},
      {"/m +ov bob alice", channel, {}, {"MODE #chan +ov bob alice"}, {}, {}},
      {"/npcc Bob hello  there", channel, {}, {"NPC #chan Bob :hello  there"}, {}, {}},
      {"/npcac Bob waves", channel, {}, {"NPCA #chan Bob :waves"}, {}, {}},
      {"/scenec The door creaks open.", channel, {}, {"SCENE #chan :The door creaks open."}, {}, {}},
  };
  for (const Case& c : cases) {
    commands = {};
    const Event event = type(c.line, c.target);
    EXPECT_TRUE(event.PreventedDefault()) << c.line;
    EXPECT_EQ(commands.Sent, c.sent) << c.line;
    EXPECT_EQ(commands.Queued, c.queued) << c.line;
    EXPECT_EQ(commands.Ctcps, c.ctcps) << c.line;
    EXPECT_EQ(commands.EmittedTexts("echo.action"), c.echoes) << c.line;
    EXPECT_EQ(commands.Emitted.size(), c.echoes.size()) << c.line;
  }
}

TEST_F(HandlersTest, ActionEchoCarriesOwnIdentity) {
  knowUserAndHost();
  type("/me waves", channel);
  ASSERT_EQ(commands.Emitted.size(), 1u);
  const Event& echo = commands.Emitted[0];
  EXPECT_EQ(echo.Name(), "echo.action");
  EXPECT_EQ(echo.Kind(), "echo");
  EXPECT_EQ(echo.Verb(), "action");
  EXPECT_NE(echo.Time, Timestamp{});
  EXPECT_EQ(echo.Nick, "Test");
  EXPECT_EQ(echo.User, "tuser");
  EXPECT_EQ(echo.Host, "host.test");
  EXPECT_THAT(echo.Args, ElementsAre("#chan"));
  EXPECT_EQ(echo.Text, "waves");
}

// With echo-message the server shows us our own action.
TEST_F(HandlersTest, ActionWithEchoMessageHasNoLocalEcho) {
  commands.Caps = {"echo-message"};
  for (const char* line : {"/me waves", "/describe bob waves"}) {
    commands.Emitted.clear();
    type(line, channel);
    EXPECT_THAT(commands.Emitted, IsEmpty()) << line;
  }
  EXPECT_THAT(commands.Ctcps,
              ElementsAre(Ctcp{"ACTION", "#chan", false, "waves"}, Ctcp{"ACTION", "bob", false, "waves"}));
}

// Misuse of Input's commands: an error, nothing sent, and the event taken
// over so that the line does not reach the server as typed either. Misuse of
// the roleplay commands leaves the line to the server.
TEST_F(HandlersTest, MisuseReportsAnInputError) {
  struct Case {
    std::string line;
    TargetPtr target;
    std::string error;
    bool prevented;
  };
  const std::vector<Case> cases = {
      {"hello", nullptr, "Target is not a channel or query", true},
      {"", channel, "Usage: /text <text...>", true},
      {"/me", channel, "Usage: /me <text...>", true},
      {"/me waves", nullptr, "Target is not a channel or query", true},
      {"/action", channel, "Usage: /me <text...>", true},
      {"/msg", channel, "Usage: /msg <target> <text...>", true},
      {"/msg bob", channel, "Usage: /msg <target> <text...>", true},
      {"/msg bob ", channel, "Usage: /msg <target> <text...>", true},
      {"/msg  bob hi", channel, "Usage: /msg <target> <text...>", true},
      {"/describe bob", channel, "Usage: /describe <target> <text...>", true},
      {"/m", channel, "Usage: /m <text...>", true},
      {"/m +o bob", query, "Target is not a channel", true},
      {"/m +m", nullptr, "Target is not a channel", true},
      {"/npcc Bob", channel, "Usage: /npcc <nick> <text...>", false},
      {"/npcac Bob ", channel, "Usage: /npcac <nick> <text...>", false},
      {"/npcc  hello", channel, "Usage: /npcc <nick> <text...>", false},
      {"/scenec", channel, "Usage: /scenec <text...>", false},
      {"/npcc Bob hello", query, "Target is not a channel", false},
      {"/npcac Bob waves", nullptr, "Target is not a channel", false},
      {"/scenec The door opens.", query, "Target is not a channel", false},
  };
  for (const Case& c : cases) {
    commands = {};
    const Event event = type(c.line, c.target);
    EXPECT_EQ(event.PreventedDefault(), c.prevented) << c.line;
    EXPECT_EQ(commands.EmittedTexts("error.input"), std::vector<std::string>{c.error}) << c.line;
    EXPECT_EQ(commands.Emitted.size(), 1u) << c.line;
    expectNothingOut();
  }
}

TEST_F(HandlersTest, OtherEventsAreLeftAlone) {
  for (const char* line : {"/join #other", "/sync 1", "/texts hi", "/npc Bob hi"}) {
    const Event event = type(line, channel);
    EXPECT_FALSE(event.PreventedDefault()) << line;
  }
  Event privmsg;
  ASSERT_FALSE(ParsePacket(":alice!a@h PRIVMSG #chan :hi (there", privmsg));
  HandleInput(privmsg, commands);
  HandleMRoleplay(privmsg, commands);
  EXPECT_FALSE(privmsg.PreventedDefault());
  EXPECT_EQ(privmsg.Text, "hi (there");
  expectNothingOut();
  EXPECT_THAT(commands.Emitted, IsEmpty());
}

// A text whose cut shows the room to the byte: its first piece fills the room
// exactly, and its second would take one more word with one byte more.
std::string probe(std::size_t room) { return std::string(room - 2, 'a') + " b " + std::string(room - 1, 'c') + " d"; }

// The pieces probe(room) is cut into.
std::vector<std::string> probePieces(std::size_t room) {
  return {std::string(room - 2, 'a') + " b", std::string(room - 1, 'c'), "d"};
}

// Each line is prefix, a piece of the text and suffix.
std::vector<std::string> lines(std::string_view prefix, const std::vector<std::string>& pieces,
                               std::string_view suffix = "") {
  std::vector<std::string> out;
  for (const std::string& piece : pieces) out.push_back(std::string(prefix) + piece + std::string(suffix));
  return out;
}

TEST_F(HandlersTest, LongTextsAreCutToTheRoomTheRelayLeaves) {
  // Before user and host are known: the estimate of 200.
  type(probe(310), channel);
  EXPECT_EQ(commands.Queued, lines("PRIVMSG #chan :", probePieces(310)));

  commands.ClearRecorded();
  knowUserAndHost();
  // ":Test!tuser@host.test PRIVMSG #chan :" is 37 bytes.
  type(probe(510 - 37), channel);
  EXPECT_EQ(commands.Queued, lines("PRIVMSG #chan :", probePieces(510 - 37)));
  // "/msg" counts the action wrapping as well.
  type("/msg bob " + probe(510 - 44), channel);
  EXPECT_EQ(commands.Sent, lines("PRIVMSG bob :", probePieces(510 - 44)));
  // An action also carries "\x01ACTION " and "\x01"; each piece is echoed.
  type("/me " + probe(510 - 46), channel);
  std::vector<Ctcp> actions;
  for (const std::string& piece : probePieces(510 - 46)) actions.push_back({"ACTION", "#chan", false, piece});
  EXPECT_EQ(commands.Ctcps, actions);
  EXPECT_EQ(commands.EmittedTexts("echo.action"), probePieces(510 - 46));

  // The roleplay lines as the server relays them. NPC: 14 + name 3 +
  // markers 2 + our nick 4 + 20 + channel 5; an action adds 9. SCENE: 41 +
  // our nick 4 + channel 5. Neither depends on our user and host.
  commands = {};
  type("/npcc Bob " + probe(510 - 48), channel);
  type("/npcac Bob " + probe(510 - 57), channel);
  type("/scenec " + probe(510 - 50), channel);
  std::vector<std::string> roleplay = lines("NPC #chan Bob :", probePieces(510 - 48));
  for (const auto& more :
       {lines("NPCA #chan Bob :", probePieces(510 - 57)), lines("SCENE #chan :", probePieces(510 - 50))})
    roleplay.insert(roleplay.end(), more.begin(), more.end());
  EXPECT_EQ(commands.Queued, roleplay);
}

// An overhead that leaves no room is refused; one byte of room still sends,
// a character at a time.
TEST_F(HandlersTest, NoRoomLeftReportsTargetNameTooLong) {
  // "Test!u@h": the relay of a PRIVMSG adds 20 bytes and the target, of an
  // action (and of what "/msg" sends) 29 and the target.
  commands.OwnUser = "u";
  commands.OwnHost = "h";
  const std::string fullTarget(490, 't'), tightTarget(489, 't');
  const std::string fullActionTarget(481, 't'), tightActionTarget(480, 't');
  // An NPC line adds 43 and the channel, a SCENE line 45 and the channel.
  const auto fullNpc = channelNamed("#" + std::string(466, 'c'));
  const auto tightNpc = channelNamed("#" + std::string(465, 'c'));
  const auto fullScene = channelNamed("#" + std::string(464, 'c'));
  const auto tightScene = channelNamed("#" + std::string(463, 'c'));
  struct Case {
    std::string line;
    TargetPtr target;
    std::vector<std::string> out;  // every line sent, queued or asked for as a CTCP
  };
  const std::vector<Case> cases = {
      {"/msg " + fullActionTarget + " ab", nullptr, {}},
      {"/msg " + tightActionTarget + " ab",
       nullptr,
       {"PRIVMSG " + tightActionTarget + " :a", "PRIVMSG " + tightActionTarget + " :b"}},
      {"ab", channelNamed(fullTarget), {}},
      {"ab", channelNamed(tightTarget), {"PRIVMSG " + tightTarget + " :a", "PRIVMSG " + tightTarget + " :b"}},
      {"/describe " + fullActionTarget + " ab", nullptr, {}},
      {"/describe " + tightActionTarget + " ab",
       nullptr,
       {"ACTION " + tightActionTarget + " a", "ACTION " + tightActionTarget + " b"}},
      {"/npcc Bob ab", fullNpc, {}},
      {"/npcc Bob ab", tightNpc, {"NPC " + tightNpc->Name() + " Bob :a", "NPC " + tightNpc->Name() + " Bob :b"}},
      {"/scenec ab", fullScene, {}},
      {"/scenec ab", tightScene, {"SCENE " + tightScene->Name() + " :a", "SCENE " + tightScene->Name() + " :b"}},
  };
  for (const Case& c : cases) {
    commands.ClearRecorded();
    const Event event = type(c.line, c.target);
    EXPECT_TRUE(event.PreventedDefault()) << c.line.substr(0, 20);
    std::vector<std::string> out = commands.Sent;
    out.insert(out.end(), commands.Queued.begin(), commands.Queued.end());
    for (const Ctcp& ctcp : commands.Ctcps) out.push_back(ctcp.Verb + " " + ctcp.Target + " " + ctcp.Text);
    EXPECT_EQ(out, c.out) << c.line.substr(0, 20);
    const std::vector<std::string> errors = commands.EmittedTexts("error.input");
    EXPECT_EQ(errors, c.out.empty() ? std::vector<std::string>{"Target name too long"} : std::vector<std::string>{})
        << c.line.substr(0, 20);
  }
}

// A line written at once that the client refuses is reported as "error.send"
// by the handler, as the send queue reports the lines it refuses; without a
// connection nothing is said.
TEST_F(HandlersTest, RefusedLinesAreReportedAsSendErrors) {
  const Error writeFailed = Error::New("i/o timeout");
  struct Case {
    Error result;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {ErrInvalidLine, {"irc: line contains CR, LF or NUL"}},
      {ErrLineTooLong, {"irc: line too long"}},
      {writeFailed, {"i/o timeout"}},
      {ErrNoConnection, {}},
      {Error{}, {}},
  };
  for (const Case& c : cases) {
    commands = {};
    commands.SendResult = [&](std::string_view) { return c.result; };
    type("/msg bob a\rQUIT", channel);
    EXPECT_THAT(commands.Sent, ElementsAre("PRIVMSG bob :a\rQUIT"));
    EXPECT_EQ(commands.EmittedTexts("error.send"), c.errors);
    EXPECT_EQ(commands.Emitted.size(), c.errors.size());
  }

  // Each refused piece of a long text is reported.
  commands = {};
  commands.SendResult = [](std::string_view line) { return line.back() == 'b' ? Error{} : ErrInvalidLine; };
  type("/msg bob " + std::string(300, 'a') + " " + std::string(300, 'b') + " " + std::string(300, 'c'), channel);
  EXPECT_EQ(commands.Sent.size(), 3u);
  EXPECT_EQ(commands.EmittedTexts("error.send").size(), 2u);

  // Queued lines are left to the queue to refuse and report.
  commands = {};
  commands.SendResult = [](std::string_view) { return ErrInvalidLine; };
  for (const std::string line :
       {"a\nQUIT", "/me a\rb", "/describe bob a\nb", "/m +k a\rb", "/npcc Bob a\rQUIT", "/scenec a\rb"})
    type(line, channel);
  EXPECT_THAT(commands.Queued, ElementsAre("PRIVMSG #chan :a\nQUIT", "MODE #chan +k a\rb", "NPC #chan Bob :a\rQUIT",
                                           "SCENE #chan :a\rb"));
  EXPECT_THAT(commands.Ctcps,
              ElementsAre(Ctcp{"ACTION", "#chan", false, "a\rb"}, Ctcp{"ACTION", "bob", false, "a\nb"}));
  EXPECT_THAT(commands.Sent, IsEmpty());
  EXPECT_THAT(commands.EmittedTexts("error.send"), IsEmpty());
  EXPECT_THAT(commands.EmittedTexts("error.input"), IsEmpty());
}

}  // namespace
}  // namespace irc::handlers
