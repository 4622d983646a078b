// wrenshell's own commands, "/target" and "/clientstatus", with the program
// run as a process against the scripted loopback server.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "irc/testing/script_server.hpp"

namespace {

using namespace std::chrono_literals;

// wrenshell with pipes on its three standard streams.
class Shell {
 public:
  explicit Shell(const std::string& server) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) std::abort();
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      execl(WRENSHELL_PATH, WRENSHELL_PATH, "-nick", "Test", "-server", server.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input = in[1];
    outReader = std::thread([this, fd = out[0]] { pump(fd, stdoutText); });
    errReader = std::thread([this, fd = err[0]] { pump(fd, stderrText); });
  }

  ~Shell() {
    if (input >= 0) close(input);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    outReader.join();
    errReader.join();
  }

  void Type(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(input, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // Waits until standard output holds `needle` after position `from`.
  bool WaitStdout(const std::string& needle, std::size_t from = 0, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mutex);
    return cv.wait_for(lk, timeout, [&] { return stdoutText.find(needle, from) != std::string::npos; });
  }
  // Waits until standard error holds at least n lines, and returns them.
  std::vector<std::string> WaitStderrLines(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mutex);
    cv.wait_for(lk, timeout, [&] { return lines(stderrText).size() >= n; });
    return lines(stderrText);
  }
  std::string Stdout() {
    std::lock_guard lk(mutex);
    return stdoutText;
  }

 private:
  static std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto nl = s.find('\n'); nl != std::string::npos; nl = s.find('\n', start)) {
      out.push_back(s.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

  void pump(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lk(mutex);
      into.append(buf, std::size_t(n));
      cv.notify_all();
    }
    close(fd);
  }

  pid_t pid = -1;
  int input = -1;
  std::mutex mutex;
  std::condition_variable cv;
  std::string stdoutText, stderrText;
  std::thread outReader, errReader;
};

// The log lines without their time stamps, checking the stamp's form.
std::vector<std::string> Logged(const std::vector<std::string>& lines) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, stamp)) {
      out.push_back(m[1]);
    } else {
      out.push_back("unstamped: " + l);
    }
  }
  return out;
}

class Commands : public ::testing::Test {
 protected:
  void Register() {
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Register());
    // The printer is added only after Connect returns, so the first server
    // events may go unprinted; typed input is read only after it is in place,
    // so a snapshot that shows the client ready proves both.
    bool ready = false;
    for (int i = 0; i < 20 && !ready; ++i) {
      shell.Type("/clientstatus");
      ready = shell.WaitStdout("\"quit\": true", 0, 250ms);
    }
    ASSERT_TRUE(ready);
  }

  // Everything the client sent since the last call.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    while (auto l = server.ReadLine(300ms)) out.push_back(*l);
    return out;
  }

  irc::testing::ScriptServer server;
  Shell shell{server.Address()};
};

TEST_F(Commands, TargetChoosesWhereTextGoesAndFallsBackToStatus) {
  Register();
  server.SendLine(":Test!t@h JOIN #Lobby");
  server.SendLine(":alice!a@h PRIVMSG Test :hi");
  ASSERT_TRUE(shell.WaitStdout("\"name\": \"packet.privmsg\""));
  Sent();

  // A line read before the event loop handled "/target" still goes to the
  // previous target, so each change is awaited through its log line.
  shell.Type("/target #Lobby");
  ASSERT_EQ(shell.WaitStderrLines(1).size(), 1u);
  shell.Type("hello lobby");
  EXPECT_TRUE(server.ExpectLine("PRIVMSG #Lobby :hello lobby"));
  shell.Type("/target alice");
  ASSERT_EQ(shell.WaitStderrLines(2).size(), 2u);
  shell.Type("hello alice");
  EXPECT_TRUE(server.ExpectLine("PRIVMSG alice :hello alice"));
  shell.Type("/target #lobby");
  shell.Type("/target bob");
  shell.Type("/target");
  shell.Type("/target ");

  EXPECT_THAT(Logged(shell.WaitStderrLines(8)),
              ::testing::ElementsAre("Set target channel #Lobby", "Set target query alice",
                                     "Set target channel #lobby", "Target does not exist, set to status",
                                     "Set target query bob", "Target does not exist, set to status",
                                     "Set target status", "Set target status"));
  for (const auto& l : Sent()) {
    EXPECT_THAT(l, ::testing::Not(::testing::StartsWith("TARGET"))) << l;
  }
  EXPECT_THAT(shell.Stdout(), ::testing::Not(::testing::HasSubstr("input.target")));
}

TEST_F(Commands, ChannelNamesAreQueryNamesUntilTheServerSendsChannelTypes) {
  ASSERT_TRUE(server.Accept());
  shell.Type("/target #early");
  EXPECT_THAT(Logged(shell.WaitStderrLines(2)),
              ::testing::ElementsAre("Set target query #early", "Target does not exist, set to status"));
}

TEST_F(Commands, ClientStatusPrintsTheSnapshotInsteadOfTheEvent) {
  Register();
  server.SendLine(":Test!t@h JOIN #Lobby");
  ASSERT_TRUE(shell.WaitStdout("\"name\": \"packet.join\""));
  Sent();
  const std::size_t before = shell.Stdout().size();
  shell.Type("/clientstatus");
  ASSERT_TRUE(shell.WaitStdout("\"targets\": [", before));
  ASSERT_TRUE(shell.WaitStdout("}\n", before));
  const std::string printed = shell.Stdout().substr(before);
  EXPECT_THAT(printed, ::testing::HasSubstr("\n    \"nick\": \"Test\",\n"));
  EXPECT_THAT(printed, ::testing::HasSubstr("\"connected\": true,\n    \"quit\": true,"));
  EXPECT_THAT(printed, ::testing::HasSubstr("\"kind\": \"channel\",\n            \"name\": \"#Lobby\""));
  EXPECT_THAT(printed, ::testing::Not(::testing::HasSubstr("input.clientstatus")));
  for (const auto& l : Sent()) {
    EXPECT_THAT(l, ::testing::Not(::testing::StartsWith("CLIENTSTATUS"))) << l;
  }
}

}  // namespace
