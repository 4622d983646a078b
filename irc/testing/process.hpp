#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace irc::testing {

// A program run as a child process with pipes on its three standard streams,
// for tests that drive wrenshell the way a user or a script would.
class Process {
 public:
  explicit Process(std::vector<std::string> argv);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Writes line and a newline to the child's standard input.
  bool Type(const std::string& line);
  // Writes raw bytes to the child's standard input.
  bool Write(const std::string& bytes);
  void CloseInput();
  // Sends sig (SIGTERM, SIGINT, ...) to the child while it runs.
  void Signal(int sig);
  // Waits for the child to exit; its exit status, or -1 on timeout or signal.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits until standard output holds needle at least count times.
  bool WaitStdout(const std::string& needle, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until standard output holds needle at or after byte offset from.
  bool WaitStdoutAfter(const std::string& needle, std::size_t from,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until standard error holds at least n lines; returns its lines.
  std::vector<std::string> WaitStderrLines(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::string Stdout();
  std::string Stderr();

 private:
  void pump(int fd, std::string& into);

  pid_t pid = -1;
  int input = -1;
  bool exited = false;
  std::mutex mutex;
  std::condition_variable cv;
  std::string stdoutText, stderrText;
  std::thread outReader, errReader;
};

}  // namespace irc::testing
