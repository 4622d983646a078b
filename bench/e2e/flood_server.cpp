// A loopback IRC server that measures how fast a client gets through a
// scenario. It starts the client itself (the command after "--", with {addr}
// replaced by 127.0.0.1:port), registers it, sends the untimed set-up and a
// warm-up PING, and then times from the first byte of the scenario to the
// PONG that answers the PING sent right after it. The peak resident size of
// the client (VmHWM) is read when that PONG arrives.
//
//   flood_server --scenario flood|untagged|bigchannel [--runs 5] [--label NAME] -- CMD ARGS...
//   flood_server --scenario S [--runs 5] --client 'NAME CMD ARGS...' --client 'NAME2 CMD ...'
//
// With several --client (each one string, split at spaces) the clients take
// turns, one run each per round, so that a drift of the machine's speed
// reaches all of them alike and their ratios hold. Each run prints one "run"
// line; then one summary line per client with its median:
//   result scenario=... client=... runs=5 median_s=... events=... rate=... maxrss_kib=...
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/e2e/scenarios.hpp"

extern char** environ;

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "flood_server: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "flood_server: %s\n", what.c_str());
  std::exit(2);
}

void writeAll(int fd, std::string_view data) {
  constexpr std::size_t chunk = 4 << 20;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), std::min(chunk, data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      die("write to client");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads the client's lines on its own thread, so that the client never blocks
// on writing while the server floods it, and reports the PONGs it sees.
class LineReader {
 public:
  explicit LineReader(int fd) : fd(fd), thread([this] { run(); }) {}
  ~LineReader() { thread.join(); }

  // Waits for a line for which pred is true; the time it arrived.
  template <class Pred>
  std::optional<Clock::time_point> WaitFor(Pred pred, std::chrono::seconds timeout) {
    std::unique_lock lk(mu);
    auto deadline = Clock::now() + timeout;
    for (;;) {
      for (; next < lines.size(); ++next) {
        if (pred(lines[next].first)) return lines[next++].second;
      }
      if (closed) return std::nullopt;
      if (cv.wait_until(lk, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

 private:
  void run() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      auto now = Clock::now();
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      std::lock_guard lk(mu);
      for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = buf.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.emplace_back(std::move(line), now);
      }
      buf.erase(0, start);
      cv.notify_all();
    }
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  }

  int fd;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Clock::time_point>> lines;
  std::size_t next = 0;
  bool closed = false;
  std::jthread thread;
};

bool isPong(std::string_view line, std::string_view token) {
  // "PONG :token", "PONG token" or with a server argument first.
  if (line.starts_with(':')) {
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return false;
    line.remove_prefix(sp + 1);
  }
  if (!line.starts_with("PONG ")) return false;
  line.remove_prefix(5);
  for (;;) {
    auto sp = line.find(' ');
    std::string_view arg = line.substr(0, sp);
    if (arg.starts_with(':')) return line.substr(1) == token;
    if (arg == token) return true;
    if (sp == std::string_view::npos) return false;
    line.remove_prefix(sp + 1);
  }
}

struct RunResult {
  double seconds;
  long maxrssKiB;
};

struct Child {
  pid_t pid = -1;
  int stdinFd = -1;
};

Child spawnClient(const std::vector<std::string>& cmd, const std::string& addr, bool quiet) {
  std::vector<std::string> args;
  for (auto a : cmd) {
    for (std::size_t p; (p = a.find("{addr}")) != std::string::npos;) a.replace(p, 6, addr);
    args.push_back(a);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[0]);
  if (rc != 0) {
    errno = rc;
    die("spawn client");
  }
  return {pid, pipefd[1]};
}

// Peak resident size of a live process in KiB. (wait4's ru_maxrss would
// include the server's own pages: the spawned child shares them until exec.)
long peakRSS(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
  }
  std::fclose(f);
  return kib;
}

void reap(Child& c) {
  ::close(c.stdinFd);
  int status = 0;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    pid_t r = ::waitpid(c.pid, &status, WNOHANG);
    if (r == c.pid) break;
    if (Clock::now() > deadline) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int acceptWithin(int listener, int seconds) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, seconds * 1000) <= 0) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

std::optional<RunResult> runOnce(int listener, const std::string& addr, const std::vector<std::string>& cmd,
                                 const Scenario& sc, int run, bool quiet) {
  Child child = spawnClient(cmd, addr, quiet);
  int fd = acceptWithin(listener, 10);
  if (fd < 0) {
    std::fprintf(stderr, "flood_server: the client did not connect\n");
    reap(child);
    return std::nullopt;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::optional<RunResult> result;
  {
    LineReader reader(fd);
    // Registration: an empty capability listing if asked, then the welcome
    // once NICK and USER have arrived.
    bool nick = false, user = false;
    auto registered = reader.WaitFor(
        [&](const std::string& l) {
          if (l.starts_with("CAP LS")) writeAll(fd, std::string(":") + ServerName + " CAP * LS :\r\n");
          if (l.starts_with("NICK ")) nick = true;
          if (l.starts_with("USER ")) user = true;
          return nick && user;
        },
        std::chrono::seconds(10));
    if (registered) {
      std::string welcome;
      appendf(welcome, ":%s 001 %s :Welcome to the bench network %s!~%s@client.bench.example\r\n", ServerName,
              ClientNick, ClientNick, ClientNick);
      appendf(welcome,
              ":%s 005 %s PREFIX=(qaohv)~&@%%+ CHANMODES=beI,k,l,imnpst CHANTYPES=#& NETWORK=Bench "
              ":are supported by this server\r\n",
              ServerName, ClientNick);
      appendf(welcome, ":%s 376 %s :End of /MOTD command.\r\n", ServerName, ClientNick);
      writeAll(fd, welcome);
      writeAll(fd, sc.setup);
      std::string warm = "warmup-" + std::to_string(run);
      writeAll(fd, "PING :" + warm + "\r\n");
      if (reader.WaitFor([&](const std::string& l) { return isPong(l, warm); }, std::chrono::seconds(30))) {
        std::string token = "done-" + std::to_string(run);
        std::string ping = "PING :" + token + "\r\n";
        auto t0 = Clock::now();
        writeAll(fd, sc.timed);
        writeAll(fd, ping);
        auto t1 = reader.WaitFor([&](const std::string& l) { return isPong(l, token); }, std::chrono::seconds(300));
        if (t1)
          result = RunResult{std::chrono::duration<double>(*t1 - t0).count(), peakRSS(child.pid)};
        else
          std::fprintf(stderr, "flood_server: no PONG for the scenario\n");
      } else {
        std::fprintf(stderr, "flood_server: no PONG for the warm-up PING\n");
      }
    } else {
      std::fprintf(stderr, "flood_server: the client did not register\n");
    }
    ::shutdown(fd, SHUT_RDWR);
  }
  ::close(fd);
  reap(child);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenarioName = "flood";
  std::string label;
  int runs = 5;
  bool quiet = false;
  struct Client {
    std::string label;
    std::vector<std::string> cmd;
  };
  std::vector<Client> clients;
  std::vector<std::string> cmd;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) cmd.emplace_back(argv[i]);
      break;
    }
    if (a == "--scenario" && i + 1 < argc)
      scenarioName = argv[++i];
    else if (a == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (a == "--label" && i + 1 < argc)
      label = argv[++i];
    else if (a == "--client" && i + 1 < argc) {
      Client c;
      std::string_view spec = argv[++i];
      while (!spec.empty()) {
        const auto sp = spec.find(' ');
        if (sp != 0) (c.label.empty() ? c.label : c.cmd.emplace_back()) = std::string(spec.substr(0, sp));
        if (sp == std::string_view::npos) break;
        spec.remove_prefix(sp + 1);
      }
      if (c.cmd.empty()) fail("--client needs a name and a command");
      clients.push_back(std::move(c));
    } else if (a == "--quiet")
      quiet = true;
    else
      fail("unknown option " + std::string(a));
  }
  if (!cmd.empty()) clients.push_back({label.empty() ? cmd[0] : label, cmd});
  if (clients.empty() || runs < 1)
    fail(
        "usage: flood_server --scenario flood|untagged|bigchannel [--runs N] [--label NAME] [--quiet] -- CMD ARGS...\n"
        "       flood_server --scenario S [--runs N] [--quiet] --client 'NAME CMD ARGS...' ...");
  ::signal(SIGPIPE, SIG_IGN);

  Scenario sc;
  if (scenarioName == "flood")
    sc = makeFlood();
  else if (scenarioName == "untagged")
    sc = makeFlood(false);
  else if (scenarioName == "bigchannel")
    sc = makeBigChannel();
  else
    fail("unknown scenario " + scenarioName);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) die("socket");
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("bind");
  if (::listen(listener, 4) != 0) die("listen");
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  std::vector<std::vector<double>> times(clients.size());
  std::vector<long> maxrss(clients.size(), 0);
  for (int r = 0; r < runs; ++r) {
    for (std::size_t c = 0; c < clients.size(); ++c) {
      auto res = runOnce(listener, addr, clients[c].cmd, sc, r, quiet);
      if (!res) return 1;
      std::printf("run scenario=%s client=%s run=%d seconds=%.4f events=%zu rate=%.0f maxrss_kib=%ld\n",
                  scenarioName.c_str(), clients[c].label.c_str(), r + 1, res->seconds, sc.events,
                  sc.events / res->seconds, res->maxrssKiB);
      std::fflush(stdout);
      times[c].push_back(res->seconds);
      maxrss[c] = std::max(maxrss[c], res->maxrssKiB);
    }
  }
  for (std::size_t c = 0; c < clients.size(); ++c) {
    auto& t = times[c];
    std::sort(t.begin(), t.end());
    double median = t[t.size() / 2];
    if (t.size() % 2 == 0) median = (t[t.size() / 2 - 1] + median) / 2;
    std::printf("result scenario=%s client=%s runs=%d median_s=%.4f events=%zu rate=%.0f maxrss_kib=%ld\n",
                scenarioName.c_str(), clients[c].label.c_str(), runs, median, sc.events, sc.events / median, maxrss[c]);
  }
  return 0;
}
