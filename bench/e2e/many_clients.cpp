// Many clients on one engine: COUNT clients (nick m<i>) connect to the server,
// each joins its own channel #m<i> once ready, and the program reports how
// long it took until every one has seen its own JOIN. The clients stay until
// standard input ends.
//
//   many_clients HOST:PORT COUNT
//   prints "ready COUNT SECONDS", or "failed I: reason" on standard error (exit 1)
//
// With IRC_TLS=1 in the environment the clients connect with TLS (the CA in
// SSL_CERT_FILE), and IRC_THREADS sets the engine's threads (default 1).
// IRC_SOURCES=N spreads the clients over the source addresses 127.0.0.1 to
// 127.0.0.N (Config::BindAddress), for machines where one address runs out
// of ports; IRC_MAX_DIALS=N bounds the dials in flight (the herd governor);
// IRC_CONNECTORS=N dials from N threads at once (default 1).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "irc/client.hpp"

namespace {

struct Tally {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t joined = 0;
  std::atomic<bool> failed{false};

  void Fail(std::size_t i, const std::string& why) {
    std::lock_guard lk(mutex);
    if (failed) return;
    failed = true;
    std::fprintf(stderr, "failed %zu: %s\n", i, why.c_str());
    std::fflush(stderr);
    changed.notify_all();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: many_clients HOST:PORT COUNT\n");
    return 2;
  }
  const std::string address = argv[1];
  const std::size_t count = std::strtoul(argv[2], nullptr, 10);
  const auto start = std::chrono::steady_clock::now();

  const char* threads = std::getenv("IRC_THREADS");
  const bool tls = std::getenv("IRC_TLS") && std::string(std::getenv("IRC_TLS")) == "1";
  const char* sources = std::getenv("IRC_SOURCES");
  const std::size_t sourceCount = sources ? std::strtoul(sources, nullptr, 10) : 0;
  const char* maxDials = std::getenv("IRC_MAX_DIALS");
  irc::EngineOptions options;
  options.MaxDialsInFlight = maxDials ? std::strtoul(maxDials, nullptr, 10) : 0;
  auto engine = irc::Engine::New(threads ? std::strtoul(threads, nullptr, 10) : 1, options);
  auto root = irc::Context::Background();
  Tally tally;
  std::vector<std::shared_ptr<irc::Client>> clients;
  clients.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    irc::Config config;
    config.Nick = "m" + std::to_string(i);
    if (sourceCount > 0) config.BindAddress = "127.0.0." + std::to_string(1 + i % sourceCount);
    auto client = irc::New(engine, root, config);
    const std::string channel = "#m" + std::to_string(i);
    auto joined = std::make_shared<bool>(false);
    client->AddHandler([&tally, i, channel, joined](irc::Event& e, irc::Client& c) {
      const std::string& name = e.Name();
      if (name == "hook.ready") {
        c.Send("JOIN " + channel);
      } else if (name == "packet.join" && !*joined && e.Nick == c.Nick() && e.Arg(0) == channel) {
        *joined = true;
        std::lock_guard lk(tally.mutex);
        ++tally.joined;
        tally.changed.notify_all();
      } else if (name == "error.dial") {
        tally.Fail(i, e.Text);
      } else if (name == "client.disconnect" && !*joined) {
        tally.Fail(i, "connection ended before the JOIN");
      }
    });
    clients.push_back(client);
  }
  // Each Connect waits for its dial; several threads dial at once.
  const char* connectors = std::getenv("IRC_CONNECTORS");
  const std::size_t dialers = std::max<std::size_t>(1, connectors ? std::strtoul(connectors, nullptr, 10) : 1);
  std::vector<std::thread> dialing;
  for (std::size_t t = 0; t < dialers; ++t) {
    dialing.emplace_back([&, t] {
      for (std::size_t i = t; i < count && !tally.failed; i += dialers)
        if (irc::Error err = clients[i]->Connect(address, tls)) tally.Fail(i, err.Message());
    });
  }
  for (auto& d : dialing) d.join();

  {
    std::unique_lock lk(tally.mutex);
    const bool done =
        tally.changed.wait_for(lk, std::chrono::seconds(120), [&] { return tally.failed || tally.joined == count; });
    if (!done && !tally.failed) {
      lk.unlock();
      tally.Fail(tally.joined, "no JOIN within 120 s");
    }
  }
  int status = 0;
  if (tally.failed) {
    status = 1;
  } else {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("ready %zu %.2f\n", count, seconds);
    std::fflush(stdout);
    char buf[4096];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
  }
  for (auto& c : clients) c->Send("QUIT :done");
  root->Cancel();
  for (auto& c : clients) c->Wait();
  clients.clear();
  return status;
}
