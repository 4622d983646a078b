// Typed text and the input commands of wrenshell (messages, actions, modes and
// roleplay lines), with the program run as a process against the scripted
// loopback server. wrenshell sends queued lines at its default rate of two a
// second, so each test types its lines in one batch and lets the queue drain
// while it reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "irc/testing/process.hpp"
#include "irc/testing/script_server.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// wrenshell with pipes on its three standard streams.
class Shell : public irc::testing::Process {
 public:
  explicit Shell(const std::string& server) : Process({WRENSHELL_PATH, "-nick", "Test", "-server", server}) {}
  void Type(const std::string& line) { ASSERT_TRUE(Process::Type(line)); }
  bool WaitStderrLines(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    return Process::WaitStderrLines(n, timeout).size() >= n;
  }
};

// The fields of one printed event that these tests look at. Strings are
// unescaped as far as ASCII goes; args is the array on one line, as ["a"].
struct Doc {
  std::string name, nick, user, text, args, mRoleplay;
};

// The value of a top-level field of an indented document.
std::string field(const std::string& doc, const std::string& key) {
  const std::string start = "\n    \"" + key + "\": ";
  auto at = doc.find(start);
  if (at == std::string::npos) return "<missing>";
  at += start.size();
  std::string raw;
  if (doc.compare(at, 2, "[\n") == 0) {
    auto end = doc.find("\n    ]", at);
    raw = doc.substr(at, end + 6 - at);
  } else {
    raw = doc.substr(at, doc.find('\n', at) - at);
    if (!raw.empty() && raw.back() == ',') raw.pop_back();
  }
  // Values hold no raw newlines, so dropping them and their indentation
  // leaves the value on one line.
  std::string flat;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n') {
      while (i + 1 < raw.size() && raw[i + 1] == ' ') ++i;
      continue;
    }
    flat.push_back(raw[i]);
  }
  if (flat.size() < 2 || flat.front() != '"' || flat.back() != '"') return flat;
  std::string text;
  for (std::size_t i = 1; i + 1 < flat.size(); ++i) {
    if (flat[i] != '\\') {
      text.push_back(flat[i]);
    } else if (flat[++i] == 'u' && flat.compare(i + 1, 2, "00") == 0) {
      text.push_back(char(std::stoi(flat.substr(i + 3, 2), nullptr, 16)));
      i += 4;
    } else {
      const char c = flat[i];
      text.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c);
    }
  }
  return text;
}

std::vector<Doc> documents(const std::string& out) {
  std::vector<Doc> docs;
  std::size_t start = 0;
  for (auto end = out.find("\n}\n", start); end != std::string::npos; end = out.find("\n}\n", start)) {
    const std::string doc = out.substr(start, end + 3 - start);
    start = end + 3;
    Doc d{field(doc, "name"), field(doc, "nick"), field(doc, "user"), field(doc, "text"), field(doc, "args"), ""};
    const std::string tag = "\"mRoleplay\": \"";
    if (auto at = doc.find(tag); at != std::string::npos) {
      at += tag.size();
      d.mRoleplay = doc.substr(at, doc.find('"', at) - at);
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

// n words of `len` letters, joined by single spaces.
std::string words(int n, int len, char letter) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s.append(std::size_t(len), letter);
  }
  return s;
}

// Exactly `bytes` long (at least 10): nine-letter words and a longer last one.
std::string wordsOfLength(std::size_t bytes, char letter) {
  const int n = int(bytes / 10);  // a word and its space
  std::string s = words(n - 1, 9, letter);
  s += ' ';
  s.append(bytes - s.size(), letter);
  return s;
}

class InputCommands : public ::testing::Test {
 protected:
  // Registers as "Test". With caps, lists them and acknowledges every
  // request. The client's user and host stay unknown: its WHO is not answered.
  void Register(std::string_view caps = "") {
    ASSERT_TRUE(server.Accept());
    if (caps.empty()) {
      ASSERT_TRUE(server.Register("Test"));
    } else {
      bool capEnd = false, nick = false, user = false;
      while (!(capEnd && nick && user)) {
        auto line = server.ReadLine();
        ASSERT_TRUE(line) << "registration";
        if (line->starts_with("CAP LS")) server.SendLine(":irc.test CAP * LS :" + std::string(caps));
        if (line->starts_with("CAP REQ :")) server.SendLine(":irc.test CAP Test ACK :" + line->substr(9));
        capEnd = capEnd || *line == "CAP END";
        nick = nick || line->starts_with("NICK ");
        user = user || line->starts_with("USER ");
      }
      server.SendLine(":irc.test 001 Test :Welcome");
      server.SendLine(":irc.test 005 Test CHANTYPES=# PREFIX=(ov)@+ :are supported");
      server.SendLine(":irc.test 422 Test :No MOTD");
    }
    ASSERT_TRUE(server.ExpectLine("WHO Test"));
    // The registration's events are printed before anything typed from now on.
    Barrier();
  }

  // Waits until every event queued up to now is printed: "/clientstatus" is
  // answered by the printer's own handler with the client's snapshot, and
  // sends nothing.
  void Barrier() {
    Type("/clientstatus");
    ASSERT_TRUE(shell.WaitStdout("\n    \"quit\": ", ++barriers));
  }

  // The WHO reply: from now on the client counts its own prefix exactly.
  void KnowUserAndHost() {
    server.SendLine(":irc.test 352 Test * test host.test irc.test Test H :0 Real Name");
    ASSERT_TRUE(shell.WaitStdout("\"name\": \"packet.352\""));
  }

  void Join(const std::string& channel) {
    server.SendLine(":Test!test@host.test JOIN " + channel);
    ASSERT_TRUE(shell.WaitStdout("\"name\": \"packet.join\"", ++joins));
  }

  void OpenQuery(const std::string& nick) {
    server.SendLine(":" + nick + "!u@h PRIVMSG Test :hi");
    ASSERT_TRUE(shell.WaitStdout("\"name\": \"packet.privmsg\"", ++privmsgs));
  }

  // Lines read after a target change would otherwise still go to the
  // previous target, so the change is awaited through its log line.
  void SetTarget(const std::string& name) {
    shell.Type("/target " + name);
    ASSERT_TRUE(shell.WaitStderrLines(++targets));
  }

  void Type(const std::string& line) { shell.Type(line); }

  // Everything queued up to now and everything sent directly meanwhile: a raw
  // command typed last marks the end of the queue. When it arrives, the
  // earlier lines have been handled, and the events they emitted (echoes,
  // errors) are queued ahead of anything typed next.
  std::vector<std::string> Sync() {
    const std::string n = std::to_string(++syncs);
    Type("/sync " + n);
    std::vector<std::string> lines;
    for (auto line = server.ReadLine(); line && *line != "SYNC " + n; line = server.ReadLine()) lines.push_back(*line);
    Barrier();
    return lines;
  }

  std::vector<Doc> Events(const std::string& name) {
    std::vector<Doc> out;
    for (auto& d : documents(shell.Stdout()))
      if (d.name == name) out.push_back(std::move(d));
    return out;
  }
  std::vector<std::string> ErrorTexts() {
    std::vector<std::string> texts;
    for (const auto& d : Events("error.input")) texts.push_back(d.text);
    return texts;
  }

  irc::testing::ScriptServer server;
  Shell shell{server.Address()};
  std::size_t joins = 0, privmsgs = 0, targets = 0, barriers = 0;
  int syncs = 0;
};

TEST_F(InputCommands, TextIsCutAtSpacesToTheRoomLeftByTheClientsPrefix) {
  Register();
  Join("#chan");
  SetTarget("#chan");

  // Before the WHO reply the client reserves 200 bytes: 310-byte pieces.
  const std::string piece = wordsOfLength(310, 'a');
  Type("hello  world");
  Type(piece + " " + piece + " tail");
  // Written at once, ahead of the pieces still waiting in the queue.
  Type("/msg bob direct");
  const auto lines = server.ReadLines(5);
  ASSERT_EQ(lines.size(), 5u);
  const auto direct = std::find(lines.begin(), lines.end(), "PRIVMSG bob :direct");
  ASSERT_NE(direct, lines.end());
  EXPECT_LE(direct - lines.begin(), 1) << "the direct line waits for no queued line";
  std::vector<std::string> queued(lines.begin(), lines.end());
  queued.erase(queued.begin() + (direct - lines.begin()));
  EXPECT_THAT(queued, ElementsAre("PRIVMSG #chan :hello  world", "PRIVMSG #chan :" + piece, "PRIVMSG #chan :" + piece,
                                  "PRIVMSG #chan :tail"));

  // After it, the room is exact: 510 - (14 + "Test" + "test" + "host.test"
  // + "#chan") = 474 bytes.
  KnowUserAndHost();
  const std::string full = wordsOfLength(474, 'b');
  Type(full + " next");
  EXPECT_THAT(Sync(), ElementsAre("PRIVMSG #chan :" + full, "PRIVMSG #chan :next"));
  EXPECT_THAT(Events("echo.action"), IsEmpty());
  EXPECT_THAT(ErrorTexts(), IsEmpty());
}

// Misuse reports an error and sends nothing, neither the command's lines nor
// the line as typed.
TEST_F(InputCommands, MisuseReportsAnErrorAndSendsNothing) {
  Register();
  KnowUserAndHost();
  Join("#chan");
  OpenQuery("bob");
  // Names that leave no room for text once the line is relayed.
  const std::string longName(480, 'x');
  struct Case {
    std::string target;  // empty: the status target
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "hello", "Target is not a channel or query"},
      {"", "/me waves", "Target is not a channel or query"},
      {"", "/m +i", "Target is not a channel"},
      {"bob", "/m +i", "Target is not a channel"},
      {"#chan", "", "Usage: /text <text...>"},
      {"#chan", "/me", "Usage: /me <text...>"},
      {"#chan", "/action", "Usage: /me <text...>"},
      {"#chan", "/msg bob", "Usage: /msg <target> <text...>"},
      {"#chan", "/msg bob ", "Usage: /msg <target> <text...>"},
      {"#chan", "/msg  bob hi", "Usage: /msg <target> <text...>"},
      {"#chan", "/describe bob", "Usage: /describe <target> <text...>"},
      {"#chan", "/m", "Usage: /m <text...>"},
      {"#chan", "/msg " + longName + " hi", "Target name too long"},
      {"#chan", "/describe " + longName + " hi", "Target name too long"},
      {"#chan", "/npcc " + longName + " hi", "Target name too long"},
  };
  std::string current;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    if (c.target != current) SetTarget(current = c.target);
    Type(c.line);
    expected.push_back(c.error);
  }
  EXPECT_THAT(Sync(), IsEmpty());
  EXPECT_THAT(ErrorTexts(), ElementsAreArray(expected));
}

TEST_F(InputCommands, ActionsAreEchoedLocallyWithoutEchoMessage) {
  Register();
  Join("#chan");
  OpenQuery("bob");
  SetTarget("#chan");
  Type("/me waves");
  Type("/action dances");
  Type("/describe alice waves back");
  Type("/m +o bob");
  SetTarget("bob");
  Type("hi bob");
  Type("/me nods");
  EXPECT_THAT(Sync(), ElementsAre("PRIVMSG #chan :\x01"
                                  "ACTION waves\x01",
                                  "PRIVMSG #chan :\x01"
                                  "ACTION dances\x01",
                                  "PRIVMSG alice :\x01"
                                  "ACTION waves back\x01",
                                  "MODE #chan +o bob", "PRIVMSG bob :hi bob",
                                  "PRIVMSG bob :\x01"
                                  "ACTION nods\x01"));
  const auto echoes = Events("echo.action");
  ASSERT_EQ(echoes.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"[\"#chan\"]", "waves"}, {"[\"#chan\"]", "dances"}, {"[\"alice\"]", "waves back"}, {"[\"bob\"]", "nods"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(echoes[i].nick, "Test");
    EXPECT_EQ(echoes[i].args, want[i].first);
    EXPECT_EQ(echoes[i].text, want[i].second);
  }
  EXPECT_THAT(ErrorTexts(), IsEmpty());
}

TEST_F(InputCommands, ActionsAreNotEchoedLocallyWithEchoMessage) {
  Register("echo-message");
  Join("#chan");
  SetTarget("#chan");
  Type("/me waves");
  EXPECT_THAT(Sync(), ElementsAre("PRIVMSG #chan :\x01"
                                  "ACTION waves\x01"));
  EXPECT_THAT(Events("echo.action"), IsEmpty());
}

TEST_F(InputCommands, RoleplayCommands) {
  Register();
  Join("#chan");
  OpenQuery("bob");
  SetTarget("#chan");
  // Room for an NPC action: 510 - (14 + 9 + "Bob" + 2 + "Test" + 20 + "#chan")
  // = 453 bytes; for a scene: 510 - (41 + "Test" + "#chan") = 460.
  const std::string npcaFull = wordsOfLength(453, 'n');
  const std::string sceneFull = wordsOfLength(460, 's');
  Type("/npcc Bob hello there");
  Type("/npcac Bob " + npcaFull + " end");
  Type("/scenec " + sceneFull + " end");
  // Usage errors leave the line to be sent as typed, for the server to answer.
  Type("/npcc Bob");
  SetTarget("bob");
  Type("/scenec The door creaks");
  EXPECT_THAT(Sync(),
              ElementsAre("NPC #chan Bob :hello there", "NPCA #chan Bob :" + npcaFull, "NPCA #chan Bob :end",
                          "SCENE #chan :" + sceneFull, "SCENE #chan :end", "NPCC Bob", "SCENEC The door creaks"));
  EXPECT_THAT(ErrorTexts(), ElementsAre("Usage: /npcc <nick> <text...>", "Target is not a channel"));
  EXPECT_THAT(Events("echo.action"), IsEmpty());
}

// NPC and scene messages are marked for display; the NPC's name replaces its
// marked nick, and a trailing " (name" attribution is removed unless it holds
// a space.
TEST_F(InputCommands, IncomingNpcAndSceneMessagesAreMarked) {
  Register();
  Join("#chan");
  struct Case {
    std::string line;
    std::string name, nick, text, mRoleplay;
  };
  const std::vector<Case> cases = {
      {":\x1F"
       "Bob\x1F!npc@h PRIVMSG #chan :hello there (Test",
       "packet.privmsg", "Bob", "hello there", "npc"},
      {":\x1F"
       "Bob\x1F!npc@h PRIVMSG #chan :\x01"
       "ACTION waves (Test)\x01",
       "ctcp.action", "Bob", "waves", "npca"},
      {":=Scene=!s@h PRIVMSG #chan :The door opens (Test)", "packet.privmsg", "=Scene=", "The door opens", "scene"},
      {":=Scene=!s@h PRIVMSG #chan :The door opens (by Test)", "packet.privmsg", "=Scene=", "The door opens (by Test)",
       "scene"},
      {":alice!a@h PRIVMSG #chan :just talking (Test", "packet.privmsg", "alice", "just talking (Test", ""},
  };
  for (const auto& c : cases) server.SendLine(c.line);
  server.SendLine(":irc.test NOTICE Test :end");
  ASSERT_TRUE(shell.WaitStdout("\"name\": \"packet.notice\""));

  std::vector<Doc> got;
  for (auto& d : documents(shell.Stdout()))
    if ((d.name == "packet.privmsg" || d.name == "ctcp.action") && d.args == "[\"#chan\"]") got.push_back(d);
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(got[i].name, cases[i].name);
    EXPECT_EQ(got[i].nick, cases[i].nick);
    EXPECT_EQ(got[i].text, cases[i].text);
    EXPECT_EQ(got[i].mRoleplay, cases[i].mRoleplay);
  }
}

}  // namespace
