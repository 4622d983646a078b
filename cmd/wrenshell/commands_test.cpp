// wrenshell's own commands, "/target" and "/clientstatus", with the program
// run as a process against the scripted loopback server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "irc/testing/process.hpp"
#include "irc/testing/script_server.hpp"

namespace {

using namespace std::chrono_literals;

// wrenshell with pipes on its three standard streams.
class Shell : public irc::testing::Process {
 public:
  explicit Shell(const std::string& server) : Process({WRENSHELL_PATH, "-nick", "Test", "-server", server}) {}
  void Type(const std::string& line) { ASSERT_TRUE(Process::Type(line)); }
  // Waits until standard output holds needle after position from.
  bool WaitStdout(const std::string& needle, std::size_t from = 0, std::chrono::milliseconds timeout = 5s) {
    return WaitStdoutAfter(needle, from, timeout);
  }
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
              ::testing::ElementsAre("Set target channel #Lobby", "Set target query alice", "Set target channel #lobby",
                                     "Target does not exist, set to status", "Set target query bob",
                                     "Target does not exist, set to status", "Set target status", "Set target status"));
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
