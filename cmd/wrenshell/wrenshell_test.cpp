// wrenshell as a process: its options, its input loop and its output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "irc/testing/script_server.hpp"
#include "irc/version.hpp"

namespace {

using namespace std::chrono_literals;
using irc::testing::ScriptServer;

// Runs the program as a child process with pipes on its three standard streams and checks what it
// prints, logs and sends to a scripted server. The helper feeds the input in timed pieces while a
// second thread collects both outputs, then closes the input, which ends the program. Because
// status holds the raw value from waitpid, tests read it through exitCode. Standard output is
// checked as a series of JSON documents, standard error as messages or log lines.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Starts wrenshell with args, lets feed write its standard input, then closes
// it and collects what wrenshell wrote (standard output only when keepOutput).
Outcome wrenshellFed(std::vector<std::string> args, const std::function<void(int in)>& feed, bool keepOutput = true) {
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char*> argv{const_cast<char*>(WRENSHELL_PATH)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(WRENSHELL_PATH, argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Outcome r;
  std::jthread reader([&] {
    char buf[65536];
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && poll(fds, 2, 10000) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          fds[i].fd = -1;
          --open;
        } else if (i || keepOutput) {
          (i ? r.err : r.out).append(buf, std::size_t(n));
        }
      }
    }
  });
  feed(in[1]);
  close(in[1]);
  waitpid(pid, &r.status, 0);
  reader.join();
  close(out[0]);
  close(err[0]);
  return r;
}

// Feeds wrenshell its input piece by piece (waiting `pause` after each);
// `during` runs after the first piece was written.
Outcome wrenshell(std::vector<std::string> args, std::vector<std::string> input,
                  std::chrono::milliseconds pause = 300ms, std::function<void()> during = {}) {
  return wrenshellFed(std::move(args), [&](int in) {
    bool first = true;
    for (auto& piece : input) {
      if (write(in, piece.data(), piece.size()) < 0) break;
      if (first && during) during();
      first = false;
      std::this_thread::sleep_for(pause);
    }
  });
}

int exitCode(const Outcome& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

// Splits the output at each closing brace that stands alone in the first column. Braces of nested
// objects are indented and do not match. The 3 added to end takes in the newline, the brace and
// the final newline.
std::vector<std::string> documents(const std::string& out) {
  std::vector<std::string> docs;
  std::size_t start = 0;
  for (auto end = out.find("\n}\n", start); end != std::string::npos; end = out.find("\n}\n", start)) {
    docs.push_back(out.substr(start, end + 3 - start));
    start = end + 3;
  }
  // Anything left over is a document cut short or text that is not one.
  EXPECT_EQ(start, out.size()) << "output ends with a whole document";
  return docs;
}

TEST(Wrenshell, HelpAndBadOptionsExitWithStatus2) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-nosuch"}, {"-nick"}, {"-ssl=maybe"}}) {
    Outcome r = wrenshell(args, {}, 0ms);
    EXPECT_EQ(exitCode(r), 2) << args[0];
    EXPECT_NE(r.err.find("-server"), std::string::npos) << "the summary names the options";
    EXPECT_NE(r.err.find("The client nick"), std::string::npos);
    EXPECT_TRUE(r.out.empty());
  }
}

// -version wins over the rest of the command line, even options that would be
// refused, and connects nowhere: a server that listens sees no one.
TEST(Wrenshell, VersionPrintsTheLibrarysVersionAndConnectsNowhere) {
  ScriptServer server;
  for (std::vector<std::string> args : {std::vector<std::string>{"-version"},
                                        {"--version", "-server", server.Address()},
                                        {"-server=" + server.Address(), "-version=true", "-cert", "/nonexistent"}}) {
    Outcome r = wrenshell(args, {"/join #c\n"}, 0ms);
    EXPECT_EQ(exitCode(r), 0) << args[0] << "\n" << r.err;
    EXPECT_EQ(r.out, std::string("wrenshell ") + irc::Version() + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(server.Accept(200ms)) << "wrenshell -version connected";
}

// The /privmsg line must still appear as an input.privmsg document although no connection exists.
TEST(Wrenshell, ConnectFailureIsReportedWithoutNewlineAndInputGoesOn) {
  Outcome r = wrenshell({"-server", "127.0.0.1:1"}, {"/privmsg #c :hi\n"});
  EXPECT_EQ(exitCode(r), 0);
  EXPECT_TRUE(r.err.starts_with("Failed to connect: ")) << r.err;
  EXPECT_NE(r.err.back(), '\n');
  EXPECT_NE(r.out.find("\"name\": \"input.privmsg\""), std::string::npos) << r.out;
}

TEST(Wrenshell, OptionForms) {
  struct Case {
    std::vector<std::string> args;
    std::string nickLine;
  } cases[] = {
      {{"-nick", "Alice"}, "NICK Alice"},
      {{"--nick=Bob", "-user=bob"}, "NICK Bob"},
      {{"-ssl=false", "-nick", "Carol"}, "NICK Carol"},
      {{"-nick=Dave", "stop", "-nick=Eve"}, "NICK Dave"},
  };
  for (auto& c : cases) {
    ScriptServer server;
    // In the "stop" case this copy lands behind the stop word and has no effect; the one inserted
    // below counts.
    c.args.push_back("-server=" + server.Address());
    // Options after "stop" are ignored, so put -server first there.
    if (c.args[1] == "stop") c.args.insert(c.args.begin(), "-server=" + server.Address());
    bool sawNick = false;
    // The blank line is there only to have the lambda run. A failed ASSERT_TRUE inside it leaves
    // just the lambda, and sawNick then stays false.
    wrenshell(c.args, {"\n"}, 300ms, [&] {
      ASSERT_TRUE(server.Accept());
      sawNick = server.ExpectLine(c.nickLine, 2s);
    });
    EXPECT_TRUE(sawNick) << c.nickLine;
  }
  // -ssl alone means TLS: a plain server cannot complete the handshake.
  ScriptServer plain;
  // The server answers the start of the handshake with plain text, so the client fails instead of
  // waiting for a TLS reply.
  Outcome r = wrenshell({"-ssl", "-server", plain.Address()}, {"\n"}, 300ms, [&] {
    if (plain.Accept()) plain.SendLine("NOTICE * :plain");
  });
  EXPECT_TRUE(r.err.starts_with("Failed to connect: ")) << r.err;
}

TEST(Wrenshell, InputLinesCarriageReturnsAndTheUnterminatedLastLine) {
  ScriptServer server;
  std::vector<std::string> got;
  Outcome r = wrenshell({"-server", server.Address()}, {"/join #a\n", "/privmsg #a :cr\r\n", "/msg x last"}, 400ms,
                        [&] { ASSERT_TRUE(server.Accept()); });
  for (auto l = server.ReadLine(500ms); l; l = server.ReadLine(300ms)) got.push_back(*l);
  EXPECT_NE(std::find(got.begin(), got.end(), "JOIN #a"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "PRIVMSG #a :cr"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "PRIVMSG x :last"), got.end()) << "the end of input ends the last line";
  EXPECT_NE(r.out.find("\"text\": \"#a :cr\\r\""), std::string::npos) << "the CR stays in the text";
}

TEST(Wrenshell, AnOverLongLineIsReportedWithOrWithoutItsNewline) {
  const std::string tooLong = "/join #" + std::string(70000, 'x');
  for (const std::string end : {"\n", ""}) {
    ScriptServer server;
    Outcome r = wrenshell({"-server", server.Address()}, {"/join #before\n", tooLong + end}, 400ms,
                          [&] { ASSERT_TRUE(server.Accept()); });
    EXPECT_NE(r.out.find("\"text\": \"Input line too long\""), std::string::npos)
        << (end.empty() ? "without" : "with") << " its newline";
    EXPECT_EQ(r.out.find("xxxx"), std::string::npos);
  }
}

TEST(Wrenshell, InputWaitsWhileTheServerDoesNotReadAndNothingIsLost) {
  ScriptServer server;
  const std::string line = "/msg x " + std::string(200, 'y') + "\n";
  constexpr std::size_t flood = 48u << 20;
  std::size_t taken = 0, arrived = 0;
  Outcome r = wrenshellFed(
      {"-server", server.Address()},
      [&](int in) {
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(server.Register("Test"));
        server.PauseReading(true);
        // Write until wrenshell stops taking input (a second without progress).
        fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
        auto progress = std::chrono::steady_clock::now();
        std::size_t at = 0;  // within line
        while (taken < flood && std::chrono::steady_clock::now() - progress < 1s) {
          ssize_t n = write(in, line.data() + at, line.size() - at);
          if (n <= 0) {
            std::this_thread::sleep_for(5ms);
            continue;
          }
          taken += std::size_t(n);
          at = (at + std::size_t(n)) % line.size();
          progress = std::chrono::steady_clock::now();
        }
        EXPECT_LT(taken, flood / 2) << "reading stops while the server reads nothing";
        RecordProperty("taken", std::to_string(taken));
        // The rest of the last line, then every line taken reaches the server.
        fcntl(in, F_SETFL, fcntl(in, F_GETFL) & ~O_NONBLOCK);
        if (at != 0) {
          EXPECT_EQ(write(in, line.data() + at, line.size() - at), ssize_t(line.size() - at));
          taken += line.size() - at;
        }
        server.PauseReading(false);
        const std::string sent = "PRIVMSG x :" + std::string(200, 'y');
        while (arrived < taken / line.size()) {
          auto l = server.ReadLine(5s);
          if (!l) break;
          if (*l == sent) ++arrived;
        }
      },
      false);
  EXPECT_EQ(arrived, taken / line.size()) << "nothing typed is lost";
  EXPECT_EQ(exitCode(r), 0);
}

TEST(Wrenshell, WireLogAppendsEveryLineWithItsTimeAndDirectionSecretsMasked) {
  ScriptServer server;
  char dir[] = "/tmp/wirelogXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string path = std::string(dir) + "/wire.log";
  {
    std::ofstream earlier(path);
    earlier << "earlier line\n";
  }
  wrenshell({"-server", server.Address(), "-pass", "hunter2", "-wire-log", path}, {"/msg NickServ IDENTIFY pw\n"},
            400ms, [&] {
              ASSERT_TRUE(server.Accept());
              server.SendLine("PING :abc");
            });
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::remove(path.c_str());
  rmdir(dir);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "earlier line") << "the log is appended to";
  static const std::regex form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (<<|>>) .+$)");
  std::vector<std::string> bodies;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], form)) << lines[i];
    bodies.push_back(lines[i].substr(25));
  }
  const auto has = [&](const std::string& body) {
    return std::find(bodies.begin(), bodies.end(), body) != bodies.end();
  };
  EXPECT_TRUE(has(">> PASS :***")) << ::testing::PrintToString(bodies);
  EXPECT_TRUE(has(">> NICK Test"));
  EXPECT_TRUE(has("<< PING :abc"));
  EXPECT_TRUE(has(">> PONG :abc"));
  EXPECT_TRUE(has(">> PRIVMSG NickServ :***")) << ::testing::PrintToString(bodies);
}

TEST(Wrenshell, EveryDocumentIsIndentedJSONAndOwnCommandsStayLocal) {
  ScriptServer server;
  std::vector<std::string> got;
  Outcome r = wrenshell({"-server", server.Address()},
                        {"/clientstatus\n", "/target\n", "/target #nope\n", "/target someone\n"}, 300ms, [&] {
                          ASSERT_TRUE(server.Accept());
                          ASSERT_TRUE(server.Register("Test"));
                        });
  while (auto l = server.ReadLine(300ms)) got.push_back(*l);
  for (auto& l : got) {
    EXPECT_EQ(l.find("CLIENTSTATUS"), std::string::npos);
    EXPECT_EQ(l.find("TARGET"), std::string::npos);
  }
  auto docs = documents(r.out);
  ASSERT_FALSE(docs.empty());
  // Each inner line must be indented by a multiple of four spaces: with six, the character after
  // the first four is again a space and the match fails.
  static const std::regex indented("^\\{\n(( {4})+[^ ].*\n)*\\}\n$");
  bool sawStatus = false;
  for (auto& d : docs) {
    EXPECT_TRUE(std::regex_match(d, indented)) << d;
    EXPECT_EQ(d.find("\"name\": \"input.target\""), std::string::npos);
    EXPECT_EQ(d.find("\"name\": \"input.clientstatus\""), std::string::npos);
    // The first key tells the kinds apart: the snapshot opens with "id", an event with "name".
    if (d.starts_with("{\n    \"id\": ")) {
      sawStatus = true;
      EXPECT_NE(d.find("\"quit\": "), std::string::npos);
    } else {
      EXPECT_TRUE(d.starts_with("{\n    \"name\": ")) << d;
    }
  }
  EXPECT_TRUE(sawStatus) << "/clientstatus prints the snapshot";
  static const std::regex stamp("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");
  // Three /target commands give five lines: the bare one logs one, and each of the two unknown
  // targets logs its setting and then the fall back to status.
  const std::string expected[] = {"Set target status", "Set target channel #nope",
                                  "Target does not exist, set to status", "Set target query someone",
                                  "Target does not exist, set to status"};
  std::vector<std::string> logged;
  std::size_t pos = 0;
  for (auto nl = r.err.find('\n'); nl != std::string::npos; nl = r.err.find('\n', pos)) {
    std::string line = r.err.substr(pos, nl - pos);
    pos = nl + 1;
    std::smatch m;
    // The position check is needed because regex_search also finds a stamp further along the line.
    // It also lets the next step remove the stamp by its length alone.
    ASSERT_TRUE(std::regex_search(line, m, stamp) && m.position(0) == 0) << line;
    logged.push_back(line.substr(m.length(0)));
  }
  EXPECT_EQ(logged, std::vector<std::string>(std::begin(expected), std::end(expected)));
}

}  // namespace

namespace {

// -caps, -monitor and -bot reach the client: the extra capability is asked
// for after the library's own, the batch's type shows in the document, the
// nicks are watched and the bot mode is set.
TEST(Wrenshell, IRCv3Options) {
  ScriptServer server;
  Outcome r = wrenshell({"-server", server.Address(), "-caps", "batch,message-tags", "-monitor", "alice,bob", "-bot"},
                        {"\n"}, 1500ms, [&] {
                          ASSERT_TRUE(server.Accept());
                          ASSERT_TRUE(server.ExpectLine("CAP LS 302"));
                          server.SendLine(":irc.test CAP * LS :message-tags batch server-time");
                          ASSERT_TRUE(server.ExpectLine("CAP REQ :server-time message-tags batch"));
                          server.SendLine(":irc.test CAP * ACK :server-time message-tags batch");
                          ASSERT_TRUE(server.ExpectLine("CAP END"));
                          server.SendLine(":irc.test 001 Test :Welcome");
                          server.SendLine(":irc.test 005 Test MONITOR=10 BOT=B CHANTYPES=# :are supported");
                          server.SendLine(":irc.test 422 Test :No MOTD");
                          EXPECT_TRUE(server.ExpectLine("MODE Test +B"));
                          EXPECT_TRUE(server.ExpectLine("MONITOR + alice,bob"));
                          server.SendLine(":irc.test BATCH +n netsplit a b");
                          server.SendLine("@batch=n :carol!c@h QUIT :a b");
                        });
  EXPECT_NE(r.out.find("\"batch\": \"netsplit\""), std::string::npos) << r.out;
}

}  // namespace
