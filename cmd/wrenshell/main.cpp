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

// Standard output is fully buffered for speed; this flushes it shortly after
// each burst of output, so a reader on a pipe sees events without delay.
class Flusher {
 public:
  Flusher() : thread([this] { run(); }) {}

  void Dirty() {
    if (!dirty.exchange(true)) {
      std::lock_guard lk(mutex);
      cv.notify_one();
    }
  }

 private:
  void run() {
    std::unique_lock lk(mutex);
    for (;;) {
      cv.wait(lk, [&] { return dirty.load(); });
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      dirty.store(false);
      std::fflush(stdout);
      lk.lock();
    }
  }

  std::atomic<bool> dirty{false};
  std::mutex mutex;
  std::condition_variable cv;
  std::thread thread;
};

void print(std::string& text, Flusher& flusher) {
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  flusher.Dirty();
}

}  // namespace

int main(int argc, char** argv) {
  static char outBuffer[1 << 16];
  std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);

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

  // The current target: written by the handler on the event loop, read by
  // the input loop below.
  std::mutex targetMutex;
  irc::TargetPtr current;
  static Flusher flusher;
  std::string jsonBuffer;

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
    // Handlers run on the event loop only, so one buffer serves every event.
    std::string& text = jsonBuffer;
    text.clear();
    if (e.Name() == "input.clientstatus") {
      if (!c.State().MarshalJSON(text, 4)) return;
      print(text, flusher);
      e.PreventDefault();
      return;
    }
    if (!e.MarshalJSON(text, 4)) return;
    print(text, flusher);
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

  // The client's threads are not waited for.
  root->Cancel();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
