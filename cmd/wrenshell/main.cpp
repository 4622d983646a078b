// wrenshell: connects one client to one server, turns every line of standard
// input into an input event for the current target, and prints every event
// the client handles as indented JSON on standard output.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
    if (wrote) buffer.push_back('\n');
    const std::size_t size = buffer.size();
    if (size >= largeWrite) {
      // A burst: write now; and while stdout is slower than the events, the
      // client waits here, so TCP holds the server back rather than memory.
      std::unique_lock lk(mutex, std::adopt_lock);
      urgent = true;
      wake.notify_one();
      taken.wait(lk, [&] { return buffer.size() < largeWrite; });
      return;
    }
    mutex.unlock();
    // A relaxed look first: while the flusher is already due, nothing to do.
    if (wrote && !dirty.load(std::memory_order_relaxed)) {
      dirty.store(true);
      std::lock_guard lk(mutex);
      wake.notify_one();
    }
  }
  // Writes everything appended so far, after what the flusher is writing.
  void Flush() {
    std::lock_guard w(writeMutex);
    std::string out;
    {
      std::lock_guard lk(mutex);
      out.swap(buffer);
    }
    writeAll(out);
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
        std::unique_lock lk(mutex);
        wake.wait(lk, [&] { return dirty.load() || urgent; });
        // Gather what a burst brings before writing it; a full buffer goes at once.
        if (!urgent) wake.wait_for(lk, std::chrono::milliseconds(2), [&] { return urgent; });
      }
      // The write lock is taken before the buffer, so writes keep their order.
      std::lock_guard w(writeMutex);
      {
        std::lock_guard lk(mutex);
        dirty.store(false);
        urgent = false;
        out.swap(buffer);
      }
      taken.notify_all();
      writeAll(out);
      out.clear();
    }
  }

  std::mutex writeMutex;  // held while writing to stdout
  std::mutex mutex;       // guards buffer and urgent
  std::string buffer;
  bool urgent = false;
  std::atomic<bool> dirty{false};
  std::condition_variable wake;
  std::condition_variable taken;
  std::thread flusher;
};

// Standard input, line by line, as input events for the current target. A
// line is bounded: beyond maxInputLine bytes the rest up to its newline (or
// the end of input) is dropped and reported, so memory stays bounded whatever
// is piped in.
//
// Reading also stops while more than maxWaiting bytes wait to be sent (a
// server that does not read, or the send queue's rate) and goes on as they
// leave, so nothing typed is lost. Before each read the lines of the read
// before the last one have been handled, so at most maxWaiting bytes and
// what two reads bring wait at the moment reading stops.
template <class CurrentTarget>
void readInput(irc::Client& client, CurrentTarget currentTarget) {
  constexpr std::size_t maxInputLine = 65536;
  constexpr std::size_t maxWaiting = 1 << 20;
  std::string pending;
  bool discarding = false;
  char buf[1 << 16];
  irc::ContextPtr last;    // the scope of the last event emitted
  irc::ContextPtr behind;  // ... as it was before the previous read
  auto tooLong = [&] { last = client.Emit(irc::NewErrorEvent("input", "Input line too long")); };
  auto throttle = [&] {
    if (behind) behind->Wait();
    behind = last;
    while (client.SendBacklog() > maxWaiting && !client.Destroyed())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  for (;;) {
    throttle();
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view data(buf, std::size_t(n));
    for (auto nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n')) {
      const std::string_view piece = data.substr(0, nl);
      data.remove_prefix(nl + 1);
      if (discarding || pending.size() + piece.size() > maxInputLine) {
        discarding = false;
        pending.clear();
        tooLong();
        continue;
      }
      if (pending.empty()) {
        last = client.EmitInput(piece, currentTarget());
      } else {
        pending.append(piece);
        last = client.EmitInput(pending, currentTarget());
        pending.clear();
      }
    }
    if (discarding) continue;
    if (pending.size() + data.size() > maxInputLine) {
      pending.clear();
      discarding = true;
      continue;
    }
    pending.append(data);
  }
  // The end of input ends the last line.
  if (discarding)
    tooLong();
  else if (!pending.empty())
    last = client.EmitInput(pending, currentTarget());
  // What was typed last is handled before the program ends.
  if (last) last->Wait();
}

// The client's configuration from the command line.
irc::Config configFrom(const wrenshell::Options& opts) {
  irc::Config config;
  config.Nick = opts.nick;
  config.Alternatives = splitCommas(opts.alts);
  config.User = opts.user;
  config.Password = opts.pass;
  config.Languages = {"no_NB", "no", "en_US", "en"};
  config.Reconnect = opts.reconnect;
  config.ReconnectMin = opts.reconnectMin;
  config.ReconnectMax = opts.reconnectMax;
  config.CTCPReplies = opts.ctcpReplies;
  config.SASLUser = opts.saslUser;
  config.SASLPassword = opts.saslPass;
  config.BindAddress = opts.bind;
  config.Proxy = opts.proxy;
  config.SASLMechanism = opts.saslMech;
  config.SASLContinueOnFailure = opts.saslFail == "continue";
  config.CertFile = opts.cert;
  config.KeyFile = opts.key;
  config.CAFile = opts.sslCa;
  config.STSFile = opts.stsFile;
  // Empty items name nothing: "-caps=" asks for no capability.
  const auto items = [](const std::string& list) {
    auto v = splitCommas(list);
    std::erase(v, std::string());
    return v;
  };
  config.Caps = items(opts.caps);
  config.RouteOwnMessages = opts.routeOwnMessages;
  config.Monitor = items(opts.monitor);
  config.Bot = opts.bot;
  return config;
}

// The current target of typed text: written by the printer on the client's
// strand, read by the input loop.
class CurrentTarget {
 public:
  irc::TargetPtr Get() {
    std::lock_guard lk(mutex);
    return target;
  }
  void Set(irc::TargetPtr t) {
    std::lock_guard lk(mutex);
    target = std::move(t);
  }

 private:
  std::mutex mutex;
  irc::TargetPtr target;
};

// "/target NAME": the channel or query of that name, else the status target;
// log gets what to tell about the choice.
irc::TargetPtr chooseTarget(irc::Event& e, irc::Client& c, std::vector<std::string>& log) {
  const std::string name = e.Args.empty() ? e.Text : e.Args[0];
  if (name.empty()) {
    log.push_back("Set target status");
    return c.Status();
  }
  irc::TargetPtr t;
  if (c.ISupport().IsChannel(name)) {
    log.push_back("Set target channel " + name);
    t = c.Channel(name);
  } else {
    log.push_back("Set target query " + name);
    t = c.Query(name);
  }
  if (t) return t;
  log.push_back("Target does not exist, set to status");
  return c.Status();
}

// The last handler: wrenshell's own commands, and every event as JSON.
// Printing begins after the first connection's "client.connect", or once
// Connect has failed: the events of the connection's start are not shown, and
// none after them is missed however late the main thread gets to run (a
// printer added after Connect could miss them all).
irc::Handler printer(Output& output, CurrentTarget& current, std::atomic<bool>& printing) {
  return [&output, &current, &printing](irc::Event& e, irc::Client& c) {
    if (!printing.load(std::memory_order_acquire)) {
      if (e.Name() == "client.connect") printing.store(true, std::memory_order_release);
      return;
    }
    if (e.Name() == "input.target") {
      // Told once in effect: a line typed after the log line goes to the new target.
      std::vector<std::string> log;
      current.Set(chooseTarget(e, c, log));
      for (const auto& l : log) logLine(l);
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
  };
}

// Appends each line to the -wire-log file as it crosses the wire; written
// through at once, as the program ends without flushing.
irc::WireLog wireLogTo(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;  // the option's check made it writable a moment ago
  return [fd](irc::WireDirection direction, std::string_view line) {
    std::string out = irc::WireLogLine(std::chrono::system_clock::now(), direction, line);
    out.push_back('\n');
    for (std::string_view rest = out; !rest.empty();) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(std::size_t(n));
    }
  };
}

}  // namespace

int main(int argc, char** argv) {
  auto root = irc::Context::Background();
  const wrenshell::Options opts = wrenshell::ParseCommandLine(argc, argv);
  irc::Hooks hooks;
  if (!opts.wireLog.empty()) hooks.wireLog = wireLogTo(opts.wireLog);
  auto client = irc::New(root, configFrom(opts), std::move(hooks));
  client->AddHandler(irc::handlers::Input);
  client->AddHandler(irc::handlers::MRoleplay);

  static Output output;
  CurrentTarget current;
  static std::atomic<bool> printing{false};
  client->AddHandler(printer(output, current, printing));

  if (irc::Error err = client->Connect(opts.server, opts.ssl)) {
    std::fprintf(stderr, "Failed to connect: %s", err.Message().c_str());
    std::fflush(stderr);
    printing.store(true, std::memory_order_release);
  }

  readInput(*client, [&] { return current.Get(); });

  // The client is not waited for.
  root->Cancel();
  output.Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
