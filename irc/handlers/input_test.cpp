/*
 * Runs the Input handler inside a real client against a scripted server, and checks both the lines
 * that reach the server and the events the client emits. A test calls start, lets the server teach
 * the client a channel, a query or its own user and host, types lines, and then calls sent. That
 * call also waits until the emitted events have been handled, so recorded is read after it. The
 * free functions further down build long texts and check where they were cut.
 */
#include "irc/handlers/input.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "irc/client.hpp"
#include "irc/testing/event_recorder.hpp"
#include "irc/testing/fake_clock.hpp"
#include "irc/testing/script_server.hpp"

namespace irc::handlers {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// A real client with the Input handler, connected to a scripted server and
// registered as "Test".
class InputTest : public ::testing::Test {
 protected:
  // The high default sendRate keeps the send queue from holding lines back; the rate test passes 1
  // and a clock that it moves by hand.
  void start(std::string_view caps = "", std::int64_t sendRate = 1000, std::shared_ptr<Clock> clock = nullptr) {
    Config config;
    config.Nick = "Test";
    config.User = "tuser";
    config.SendRate = sendRate;
    Hooks hooks;
    hooks.clock = std::move(clock);
    client = New(Context::Background(), config, hooks);
    // Input comes before the recorder, as it is meant to be the first handler.
    client->AddHandler(Input);
    client->AddHandler(recorder.Handle());
    ASSERT_FALSE(client->Connect(server.Address(), false));
    ASSERT_TRUE(server.Accept());
    if (caps.empty()) {
      ASSERT_TRUE(server.Register("Test"));
    } else {
      ASSERT_TRUE(registerWithCaps(caps));
    }
    // Reading the client's WHO here keeps it out of the first result of sent. It stays unanswered,
    // so user and host are unknown until knowUserAndHost.
    ASSERT_TRUE(server.ExpectLine("WHO Test"));
  }

  // The client is null if start failed before creating it. Destroying it here happens while the
  // recorder and the server it works with still exist.
  void TearDown() override {
    if (client) client->Destroy();
  }

  // Answers the capability listing with caps and acknowledges every request.
  bool registerWithCaps(std::string_view caps) {
    // The welcome waits until CAP END, NICK and USER have all been seen, in whatever order they
    // come. If the lines run out first, the result is false.
    bool capEnd = false, nick = false, user = false;
    while (auto line = server.ReadLine()) {
      if (line->starts_with("CAP LS")) server.SendLine(":irc.test CAP * LS :" + std::string(caps));
      // "CAP REQ :" is 9 bytes long, so the rest is the requested list, which is sent back whole
      // as acknowledged.
      if (line->starts_with("CAP REQ :")) server.SendLine(":irc.test CAP Test ACK :" + line->substr(9));
      capEnd = capEnd || *line == "CAP END";
      nick = nick || line->starts_with("NICK ");
      user = user || line->starts_with("USER ");
      if (capEnd && nick && user) {
        server.SendLine(":irc.test 001 Test :Welcome");
        server.SendLine(":irc.test 005 Test CHANTYPES=# PREFIX=(ov)@+ :are supported");
        server.SendLine(":irc.test 422 Test :No MOTD");
        return true;
      }
    }
    return false;
  }

  // The server's reply to our WHO: from now on the overhead is exact.
  void knowUserAndHost() {
    // The WHO reply names the user "tuser" and the host "host.test" for the nick Test. Waiting for
    // its event keeps the test from typing before the reply has arrived.
    server.SendLine(":irc.test 352 Test * tuser host.test irc.test Test H :0 Real Name");
    ASSERT_TRUE(recorder.Next("packet.352"));
  }

  // The server announces our own JOIN, which makes the client know the channel. EXPECT is used
  // because gtest's ASSERT macros need a function returning void; callers therefore check the
  // pointer themselves.
  std::shared_ptr<Channel> join(const std::string& name) {
    server.SendLine(":Test!tuser@host.test JOIN " + name);
    EXPECT_TRUE(recorder.Next("packet.join"));
    return client->Channel(name);
  }

  // A private message from nick to us is what opens the query; as with join, the caller checks the
  // result for null.
  std::shared_ptr<Query> openQuery(const std::string& nick) {
    server.SendLine(":" + nick + "!u@h PRIVMSG Test :hi");
    EXPECT_TRUE(recorder.Next("packet.privmsg"));
    return client->Query(nick);
  }

  void type(std::string_view line, TargetPtr target = nullptr) { client->EmitInput(line, std::move(target)); }

  // The lines the client sent up to now through either path. A raw command
  // sent through the queue marks the end; a second one makes sure that events
  // emitted meanwhile (echoes, errors) have been handled too.
  std::vector<std::string> sent() {
    std::vector<std::string> lines;
    for (int round = 0; round < 2; ++round) {
      // The counter runs on through the whole test, so a mark is not mistaken for an earlier one:
      // the first call uses "SYNC 1" and "SYNC 2", the next "SYNC 3" and "SYNC 4".
      const std::string mark = "SYNC " + std::to_string(++syncs);
      type("/sync " + std::to_string(syncs));
      while (auto line = server.ReadLine()) {
        if (*line == mark) break;
        // Lines read before the second mark are dropped, since that round is there just to let
        // events through.
        if (round == 0) lines.push_back(*line);
      }
    }
    return lines;
  }

  // Covers the events since the start of the test, in the order recorded. Call sent first, or an
  // event still on its way may be missed.
  std::vector<std::string> recorded(std::string_view name) {
    std::vector<std::string> texts;
    for (const auto& e : recorder.All())
      if (e->Name() == name) texts.push_back(e->Text);
    return texts;
  }

  testing::ScriptServer server;
  testing::EventRecorder recorder;
  // Declared after the server and the recorder, so this pointer is released before they are
  // destroyed.
  std::shared_ptr<Client> client;
  int syncs = 0;
};

TEST_F(InputTest, TextToChannelIsQueuedWithoutEcho) {
  start();
  auto channel = join("#chan");
  ASSERT_TRUE(channel);
  // The double space shows that the text goes out unchanged rather than being split into words and
  // joined again.
  type("hello  world", channel);
  EXPECT_THAT(sent(), ElementsAre("PRIVMSG #chan :hello  world"));
  EXPECT_THAT(recorded("echo.action"), IsEmpty());
  EXPECT_THAT(recorded("error.input"), IsEmpty());
}

TEST_F(InputTest, TextToQuery) {
  start();
  auto query = openQuery("bob");
  ASSERT_TRUE(query);
  type("hi there", query);
  EXPECT_THAT(sent(), ElementsAre("PRIVMSG bob :hi there"));
}

// Misuse: an error event, and neither the command's lines nor the line as
// typed reach the server.
TEST_F(InputTest, MisuseReportsAndSendsNothing) {
  start();
  auto channel = join("#chan");
  auto query = openQuery("bob");
  ASSERT_TRUE(channel && query);
  struct Case {
    std::string line;
    TargetPtr target;
    std::string error;
  };
  // The second space in "/msg  bob hi" makes the target name empty, which counts as misuse.
  // "/action" shares its definition with "/me" and so reports the usage of "/me".
  const std::vector<Case> cases = {
      {"hello", nullptr, "Target is not a channel or query"},
      {"", channel, "Usage: /text <text...>"},
      {"/me", channel, "Usage: /me <text...>"},
      {"/me waves", nullptr, "Target is not a channel or query"},
      {"/action", channel, "Usage: /me <text...>"},
      {"/msg bob", channel, "Usage: /msg <target> <text...>"},
      {"/msg bob ", channel, "Usage: /msg <target> <text...>"},
      {"/msg  bob hi", channel, "Usage: /msg <target> <text...>"},
      {"/describe bob", channel, "Usage: /describe <target> <text...>"},
      {"/m", channel, "Usage: /m <text...>"},
      {"/m +o bob", query, "Target is not a channel"},
      {"/m +m", nullptr, "Target is not a channel"},
  };
  for (const Case& c : cases) {
    type(c.line, c.target);
    // Waiting for the error before sending the marks ties it to this case; sent then shows that
    // the line was not passed on as typed either.
    auto error = recorder.Next("error.input");
    ASSERT_TRUE(error) << c.line;
    EXPECT_EQ(error->Text, c.error) << c.line;
    EXPECT_THAT(sent(), IsEmpty()) << c.line;
  }
}

TEST_F(InputTest, ActionWithoutEchoMessageEchoesLocally) {
  start();
  // Needed for the echo, whose user and host are taken from what the client has learnt about
  // itself.
  knowUserAndHost();
  auto channel = join("#chan");
  ASSERT_TRUE(channel);
  for (const char* command : {"/me", "/action"}) {
    type(std::string(command) + " waves", channel);
    // The literal is split after \x01 because a hex escape takes in all the hex digits that
    // follow, and the A and C of ACTION are such digits.
    EXPECT_THAT(sent(), ElementsAre("PRIVMSG #chan :\x01"
                                    "ACTION waves\x01"))
        << command;
    auto echo = recorder.Next("echo.action");
    ASSERT_TRUE(echo) << command;
    EXPECT_EQ(echo->Kind(), "echo");
    EXPECT_EQ(echo->Verb(), "action");
    EXPECT_EQ(echo->Nick, "Test");
    EXPECT_EQ(echo->User, "tuser");
    EXPECT_EQ(echo->Host, "host.test");
    EXPECT_THAT(echo->Args, ElementsAre("#chan"));
    EXPECT_EQ(echo->Text, "waves");
  }
}

TEST_F(InputTest, ActionWithEchoMessageLeavesEchoToServer) {
  start("echo-message");
  // Makes sure the capability was really negotiated, as the handler leaves out the local echo on
  // that condition alone.
  ASSERT_TRUE(client->CapEnabled("echo-message"));
  auto channel = join("#chan");
  ASSERT_TRUE(channel);
  type("/me waves", channel);
  EXPECT_THAT(sent(), ElementsAre("PRIVMSG #chan :\x01"
                                  "ACTION waves\x01"));
  EXPECT_THAT(recorded("echo.action"), IsEmpty());
}

TEST_F(InputTest, DescribeSendsActionToNamedTargetWithEcho) {
  start();
  auto channel = join("#chan");
  ASSERT_TRUE(channel);
  type("/describe bob waves  at you", channel);
  EXPECT_THAT(sent(), ElementsAre("PRIVMSG bob :\x01"
                                  "ACTION waves  at you\x01"));
  auto echo = recorder.Next("echo.action");
  ASSERT_TRUE(echo);
  // The echo names the target given in the text, not the channel the line was typed in.
  EXPECT_THAT(echo->Args, ElementsAre("bob"));
  EXPECT_EQ(echo->Text, "waves  at you");
}

TEST_F(InputTest, ModeInChannelSendsWholeText) {
  start();
  auto channel = join("#chan");
  ASSERT_TRUE(channel);
  // Everything after "/m" is passed on as it stands; just the channel name is put before it.
  type("/m +ov bob alice", channel);
  EXPECT_THAT(sent(), ElementsAre("MODE #chan +ov bob alice"));
}

TEST_F(InputTest, OtherCommandsReachServerAsTyped) {
  start();
  // Input has no meaning for "/join", so the event keeps its default action, which sends the line
  // with the verb in upper case.
  type("/join #other");
  EXPECT_THAT(sent(), ElementsAre("JOIN #other"));
}

// "/msg" writes at once, ahead of lines the rate limit holds back, and has no
// echo.
TEST_F(InputTest, MsgBypassesSendQueue) {
  auto clock = std::make_shared<testing::FakeClock>();
  start("", 1, clock);
  type("/first 1");
  // Seeing this line on the server proves that the window's single place is used up before the
  // next line is queued.
  ASSERT_TRUE(server.ExpectLine("FIRST 1"));
  type("/second 2");  // waits for the next one-second window
  type("/msg bob hello there");
  // Arrives although "/second" was typed earlier and the clock has not moved.
  EXPECT_EQ(server.ReadLine(), "PRIVMSG bob :hello there");
  clock->Advance(std::chrono::seconds(2));
  EXPECT_EQ(server.ReadLine(), "SECOND 2");
  EXPECT_THAT(recorder.Names(), Not(Contains("echo.action")));
}

// Joined back with spaces, the pieces give the text again; each piece is as
// long as the room allows.
void expectCutAtSpaces(const std::vector<std::string>& pieces, std::string_view text, std::size_t room) {
  // A text that fits in one piece would pass the checks below without testing any cut.
  ASSERT_GT(pieces.size(), 1u);
  std::string joined;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    EXPECT_LE(pieces[k].size(), room);
    if (k + 1 < pieces.size()) {
      // If the next piece is a single word, find returns npos and the min below falls back to the
      // piece's whole size.
      const std::size_t nextWord = pieces[k + 1].find(' ');
      // The next piece's first word must not have fitted here. With room 310, the second piece of
      // probe has 309 bytes, and a space and "d" would make 311. The last piece has no successor
      // and may be short.
      EXPECT_GT(pieces[k].size() + 1 + std::min(nextWord, pieces[k + 1].size()), room) << k;
    }
    if (k > 0) joined += ' ';
    joined += pieces[k];
  }
  EXPECT_EQ(joined, text);
}

std::string words(std::size_t size) {
  std::string text;
  // One round of three words adds 18 bytes, and their differing lengths vary where the cuts fall.
  // words(2000) stops at 2004 bytes and returns 2003, without the trailing space; the result can
  // thus be one byte short of size but not less.
  for (int k = 0; text.size() < size; ++k) text += (k % 3 == 0 ? "lorem " : k % 3 == 1 ? "ip " : "dolorsit ");
  text.pop_back();
  return text;
}

// Leaves the bare text of a line: with the action's prefix and suffix, a sent "waves" action gives
// "waves" again.
std::vector<std::string> stripPrefix(const std::vector<std::string>& lines, std::string_view prefix,
                                     std::string_view suffix = "") {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with(prefix) && line.ends_with(suffix)) << line;
    out.push_back(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
  }
  return out;
}

// A text whose cut shows the room to the byte: its first piece fills the
// room exactly, and its second would take one more word with one byte more.
std::string probe(std::size_t room) { return std::string(room - 2, 'a') + " b " + std::string(room - 1, 'c') + " d"; }

TEST_F(InputTest, LongTextBeforeUserAndHostAreKnownUsesOverheadOf200) {
  start();
  auto channel = join("#chan");
  ASSERT_TRUE(channel);
  // The long text checks many cuts in a row, while probe fails if the room is off by a single
  // byte. The room is 510 - 200 = 310, although the JOIN before it already carried our user and
  // host.
  for (const std::string& text : {words(2000), probe(310)}) {
    type(text, channel);
    expectCutAtSpaces(stripPrefix(sent(), "PRIVMSG #chan :"), text, 310);
  }
}

TEST_F(InputTest, LongTextUsesExactRoomOnceUserAndHostAreKnown) {
  start();
  knowUserAndHost();
  auto channel = join("#chan");
  ASSERT_TRUE(channel);
  // ":Test!tuser@host.test PRIVMSG #chan :" is 37 bytes.
  for (const std::string& text : {words(2000), probe(510 - 37)}) {
    type(text, channel);
    expectCutAtSpaces(stripPrefix(sent(), "PRIVMSG #chan :"), text, 510 - 37);
  }
  // An action also carries "\x01ACTION " and "\x01".
  for (const std::string& text : {words(2000), probe(510 - 46)}) {
    // The wrapping takes 8 bytes in front and 1 behind, so the overhead grows from 37 to 46 and
    // 464 bytes are left.
    type("/me " + text, channel);
    expectCutAtSpaces(stripPrefix(sent(),
                                  "PRIVMSG #chan :\x01"
                                  "ACTION ",
                                  "\x01"),
                      text, 510 - 46);
  }
  // "/msg" counts the action wrapping as well.
  type("/msg bob " + probe(510 - 44), channel);
  // "bob" is two bytes shorter than "#chan", so the overhead is 35 + 9 = 44. The line itself goes
  // out without the wrapping, hence no suffix to strip.
  expectCutAtSpaces(stripPrefix(sent(), "PRIVMSG bob :"), probe(510 - 44), 510 - 44);
}

TEST_F(InputTest, LongActionEchoesEachPiece) {
  start();
  knowUserAndHost();
  auto channel = join("#chan");
  ASSERT_TRUE(channel);
  // The text has 1007 bytes and a piece holds at most 464, so at least three pieces and three
  // echoes are expected.
  const std::string text = words(1000);
  type("/me " + text, channel);
  const auto pieces = stripPrefix(sent(),
                                  "PRIVMSG #chan :\x01"
                                  "ACTION ",
                                  "\x01");
  EXPECT_EQ(recorded("echo.action"), pieces);
}

TEST_F(InputTest, TargetNameTooLongSendsNothing) {
  start();
  // Without this the flat estimate of 200 would apply whatever the name's length, and the long
  // name would be accepted.
  knowUserAndHost();
  // The relay would add 22 + 8 + 480 + 2 bytes and 9 for the action, 521 in all, which is more
  // than a line holds.
  const std::string longNick(480, 'n');
  type("/msg " + longNick + " hi");
  auto error = recorder.Next("error.input");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Text, "Target name too long");
  type("/describe " + longNick + " waves");
  error = recorder.Next("error.input");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Text, "Target name too long");
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_THAT(recorded("echo.action"), IsEmpty());
}

// A line the client refuses to send (a line break or NUL typed into the text,
// or a line longer than any server takes) is reported, whichever way the
// command sends it; nothing is reported while there is no connection.
TEST_F(InputTest, RefusedLinesAreReportedAsSendErrors) {
  start();
  auto channel = join("#chan");
  ASSERT_TRUE(channel);
  const std::string invalid = "irc: line contains CR, LF or NUL";
  struct Case {
    std::string line;
    std::vector<std::string> errors;
  };
  // The text with the NUL is given its length of 12, as it would otherwise end at the NUL. The
  // long line uses "/m" because mode text is not cut into pieces, so it reaches the client whole.
  const std::vector<Case> cases = {
      {"/msg bob a\rQUIT", {invalid}},
      {std::string("/msg bob a\0b", 12), {invalid}},
      {"a\nQUIT", {invalid}},
      {"/me a\rb", {invalid}},
      {"/describe bob a\nb", {invalid}},
      {"/m +k a\rb", {invalid}},
      {"/m +b " + std::string(70000, 'x'), {"irc: line too long"}},
      {"/msg bob fine", {}},
  };
  for (const Case& c : cases) {
    // recorded returns the errors of the earlier cases too, so their number is noted here and that
    // many are erased below.
    const auto before = recorded("error.send").size();
    type(c.line, channel);
    // Has to come before the errors are read: a queued line is refused by the queue, and the marks
    // make sure that its report has been handled.
    const auto lines = sent();
    auto errors = recorded("error.send");
    errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(errors, c.errors) << c.line;
    // A refused line must not reach the server even in part; the one valid case sends exactly one
    // line.
    EXPECT_EQ(lines.size(), c.errors.empty() ? 1u : 0u) << c.line;
  }
  EXPECT_THAT(recorded("error.input"), IsEmpty());

  server.Close();
  // Typing has to wait for the disconnect, or the lines could still be written to the old
  // connection.
  ASSERT_TRUE(recorder.Next("client.disconnect"));
  type("/msg bob offline", channel);
  type("offline", channel);
  ASSERT_FALSE(client->Connect(server.Address(), false));
  ASSERT_TRUE(server.Accept());
  // Lines of the new connection's own registration may be among those read, so this checks for
  // absence rather than an exact list. It covers the directly written line and says nothing about
  // the queued one.
  EXPECT_THAT(sent(), Not(Contains("PRIVMSG bob :offline")));
  // All cases but the last gave one error, so an unchanged total shows that typing offline added
  // none.
  EXPECT_THAT(recorded("error.send"), ::testing::SizeIs(cases.size() - 1));
}

TEST_F(InputTest, CtcpReplyGoesOutAsNotice) {
  start();
  // Calls the client itself, without Input. The reply flag turns PRIVMSG into NOTICE and leaves
  // the wrapping the same.
  client->SendCTCP("VERSION", "bob", true, "wren 1.0");
  client->SendCTCP("PING", "bob", false, "123");
  EXPECT_THAT(sent(), ElementsAre("NOTICE bob :\x01VERSION wren 1.0\x01", "PRIVMSG bob :\x01PING 123\x01"));
}

}  // namespace
}  // namespace irc::handlers
