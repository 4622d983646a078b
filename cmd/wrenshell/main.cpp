// wrenshell: connects one client to one server, turns every line of standard
// input into an input event for the current target, and prints every event
// the client handles as indented JSON on standard output.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/wrenshell/options.hpp"
#include "irc/client.hpp"
#include "irc/handlers/input.hpp"
#include "irc/handlers/mroleplay.hpp"

namespace {

std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// A log line on standard error, with the local date and time in front.
void logLine(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Standard output: events are laid out straight into one buffer, which goes
// out in large writes while events come fast, and within a few milliseconds
// of the last event otherwise, so a reader at the other end of a pipe sees
// each event at once.
class Output {
 public:
  Output() : flusher([this] { run(); }) {}

  // The buffer to append one document to; Done hands it back, with the
  // document's line end when one was written.
  std::string& Begin() {
    mutex.lock();
    return buffer;
  }
  void Done(bool wrote) {
    if (!wrote) {
      mutex.unlock();
      return;
    }
    buffer.push_back('\n');
    if (buffer.size() >= largeWrite) {
      writeAll(buffer);
      buffer.clear();
    }
    mutex.unlock();
    // A relaxed look first: while the flusher is already due, nothing to do.
    if (!dirty.load(std::memory_order_relaxed)) {
      dirty.store(true);
      std::lock_guard lk(wakeMutex);
      wake.notify_one();
    }
  }
  void Flush() {
    std::lock_guard lk(mutex);
    writeAll(buffer);
    buffer.clear();
  }

 private:
  static constexpr std::size_t largeWrite = 256 * 1024;

  static void writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(std::size_t(n));
    }
  }

  void run() {
    std::string out;
    for (;;) {
      {
        std::unique_lock lk(wakeMutex);
        wake.wait(lk, [&] { return dirty.load(); });
      }
      // Gather what a burst brings before writing it.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      dirty.store(false);
      {
        std::lock_guard lk(mutex);
        out.swap(buffer);
      }
      writeAll(out);
      out.clear();
    }
  }

  std::mutex mutex;  // guards buffer
  std::string buffer;
  std::atomic<bool> dirty{false};
  std::mutex wakeMutex;
  std::condition_variable wake;
  std::thread flusher;
};

}  // namespace

int main(int argc, char** argv) {
  auto root = irc::Context::Background();
  const wrenshell::Options opts = wrenshell::ParseCommandLine(argc, argv);

  irc::Config config;
  config.Nick = opts.nick;
  config.Alternatives = splitCommas(opts.alts);
  config.User = opts.user;
  config.Password = opts.pass;
  config.Languages = {"no_NB", "no", "en_US", "en"};
  auto client = irc::New(root, config);

  client->AddHandler(irc::handlers::Input);
  client->AddHandler(irc::handlers::MRoleplay);

  if (irc::Error err = client->Connect(opts.server, opts.ssl)) {
    std::fprintf(stderr, "Failed to connect: %s", err.Message().c_str());
    std::fflush(stderr);
  }

  // The current target: written by the handler on the client's strand, read
  // by the input loop below.
  std::mutex targetMutex;
  irc::TargetPtr current;
  static Output output;

  client->AddHandler([&](irc::Event& e, irc::Client& c) {
    if (e.Name() == "input.target") {
      const std::string name = e.Args.empty() ? e.Text : e.Args[0];
      irc::TargetPtr t;
      if (name.empty()) {
        logLine("Set target status");
        t = c.Status();
      } else {
        if (c.ISupport().IsChannel(name)) {
          logLine("Set target channel " + name);
          t = c.Channel(name);
        } else {
          logLine("Set target query " + name);
          t = c.Query(name);
        }
        if (!t) {
          logLine("Target does not exist, set to status");
          t = c.Status();
        }
      }
      {
        std::lock_guard lk(targetMutex);
        current = std::move(t);
      }
      e.PreventDefault();
      return;
    }
    if (e.Name() == "input.clientstatus") {
      const irc::ClientState state = c.State();
      output.Done(state.MarshalJSON(output.Begin(), 4));
      e.PreventDefault();
      return;
    }
    // An event whose time cannot be written is left out.
    output.Done(e.MarshalJSON(output.Begin(), 4));
  });

  std::string pending;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view data(buf, std::size_t(n));
    for (auto nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n')) {
      irc::TargetPtr target;
      {
        std::lock_guard lk(targetMutex);
        target = current;
      }
      if (pending.empty()) {
        client->EmitInput(data.substr(0, nl), std::move(target));
      } else {
        pending.append(data.substr(0, nl));
        client->EmitInput(pending, std::move(target));
        pending.clear();
      }
      data.remove_prefix(nl + 1);
    }
    pending.append(data);
  }

  // The client is not waited for.
  root->Cancel();
  output.Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
