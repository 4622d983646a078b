/*
 * Forks and executes a program with its three standard streams on pipes. Two reader threads
 * collect its output under one mutex and wake the waiting methods through one condition variable.
 * Those methods look at the text already gathered, so output that came before the call can satisfy
 * them. Input goes straight from the calling thread to the pipe.
 */
#include "irc/testing/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace irc::testing {

namespace {

// Counts occurrences that do not overlap: "aa" is found once in "aaa". needle must not be empty,
// or the search would never advance.
std::size_t count(const std::string& s, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = s.find(needle); at != std::string::npos; at = s.find(needle, at + needle.size())) ++n;
  return n;
}

// Text counts as a line once its newline has come: "a\nb" gives just "a".
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = s.find('\n'); nl != std::string::npos; nl = s.find('\n', start)) {
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

Process::Process(std::vector<std::string> argv) {
  int in[2], out[2], err[2];
  // Close-on-exec: a server the test starts later must not inherit the
  // child's input, or the child never sees its end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) std::abort();
  // Built before fork: with other threads running, the child may make only async-signal-safe calls
  // until execv, and allocating memory is not one.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  // If the parent kept the write ends of the output pipes, the readers would never see end of
  // file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  input = in[1];
  // A child that exits early must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  outReader = std::thread([this, fd = out[0]] { pump(fd, stdoutText); });
  errReader = std::thread([this, fd = err[0]] { pump(fd, stderrText); });
}

// The readers stop at end of file, so the child is killed before they are joined; the other way
// round, the join could block for as long as the child runs.
Process::~Process() {
  CloseInput();
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  outReader.join();
  errReader.join();
}

bool Process::Type(const std::string& line) { return Write(line + "\n"); }

bool Process::Write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(input, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

void Process::CloseInput() {
  if (input >= 0) close(input);
  input = -1;
}

void Process::Signal(int sig) {
  if (!exited) kill(pid, sig);
}

int Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // Once reaped, the pid may be given to another process, so Signal and the destructor must
      // not use it again.
      exited = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Process::WaitStdout(const std::string& needle, std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mutex);
  return cv.wait_for(lk, timeout, [&] { return count(stdoutText, needle) >= n; });
}

bool Process::WaitStdoutAfter(const std::string& needle, std::size_t from, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mutex);
  return cv.wait_for(lk, timeout, [&] { return stdoutText.find(needle, from) != std::string::npos; });
}

std::vector<std::string> Process::WaitStderrLines(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mutex);
  cv.wait_for(lk, timeout, [&] { return lines(stderrText).size() >= n; });
  return lines(stderrText);
}

std::string Process::Stdout() {
  std::lock_guard lk(mutex);
  return stdoutText;
}

std::string Process::Stderr() {
  std::lock_guard lk(mutex);
  return stderrText;
}

void Process::pump(int fd, std::string& into) {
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

}  // namespace irc::testing
