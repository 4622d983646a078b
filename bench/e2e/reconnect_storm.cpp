// Many clients coming back after their server restarts: COUNT clients with
// reconnection on (first wait 1 s, at most 30 s) connect and register; on a
// line from standard input (sent just before the server is restarted) the
// program counts every connection attempt, second by second, until each
// client is ready again.
//
//   reconnect_storm HOST:PORT COUNT
//   prints "ready COUNT SECONDS", then "back COUNT SECONDS ATTEMPTS PEAK"
//   (PEAK: the most attempts begun in one second), or "failed ..." (exit 1)
//
// IRC_MAX_DIALS=N sets the herd governor (EngineOptions::MaxDialsInFlight);
// IRC_CONNECTORS=N dials the first connections from N threads.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "irc/client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t seconds = 600;

struct Tally {
  std::atomic<std::size_t> ready{0};
  std::atomic<bool> storming{false};
  std::atomic<std::size_t> back{0};
  std::atomic<std::size_t> attempts{0};
  std::array<std::atomic<std::size_t>, seconds> perSecond{};
  Clock::time_point start;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: reconnect_storm HOST:PORT COUNT\n");
    return 2;
  }
  const std::string address = argv[1];
  const std::size_t count = std::strtoul(argv[2], nullptr, 10);
  const auto begun = Clock::now();
  irc::EngineOptions options;
  if (const char* m = std::getenv("IRC_MAX_DIALS")) options.MaxDialsInFlight = std::strtoul(m, nullptr, 10);
  auto engine = irc::Engine::New(1, options);
  auto root = irc::Context::Background();
  auto tally = std::make_shared<Tally>();
  std::vector<std::shared_ptr<irc::Client>> clients;
  clients.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    irc::Config config;
    config.Nick = "r" + std::to_string(i);
    config.Reconnect = true;
    config.ReconnectMin = std::chrono::seconds(1);
    config.ReconnectMax = std::chrono::seconds(30);
    auto client = irc::New(engine, root, config);
    client->AddHandler([tally](irc::Event& e, irc::Client&) {
      const std::string& name = e.Name();
      if (name == "client.connecting" && tally->storming) {
        ++tally->attempts;
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - tally->start).count();
        ++tally->perSecond[std::min<std::size_t>(static_cast<std::size_t>(s), seconds - 1)];
      } else if (name == "hook.ready") {
        ++(tally->storming ? tally->back : tally->ready);
      }
    });
    clients.push_back(client);
  }
  const char* c = std::getenv("IRC_CONNECTORS");
  const std::size_t dialers = std::max<std::size_t>(1, c ? std::strtoul(c, nullptr, 10) : 1);
  std::vector<std::thread> dialing;
  for (std::size_t t = 0; t < dialers; ++t)
    dialing.emplace_back([&, t] {
      for (std::size_t i = t; i < count; i += dialers) clients[i]->Connect(address, false);
    });
  for (auto& d : dialing) d.join();

  auto waitFor = [&](std::atomic<std::size_t>& n, Clock::time_point from) {
    while (n < count && Clock::now() - from < std::chrono::seconds(300))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return n >= count;
  };
  int status = 0;
  if (!waitFor(tally->ready, begun)) {
    std::printf("failed: %zu of %zu ready\n", tally->ready.load(), count);
    status = 1;
  } else {
    std::printf("ready %zu %.2f\n", count, std::chrono::duration<double>(Clock::now() - begun).count());
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    tally->start = Clock::now();
    tally->storming = true;
    if (!waitFor(tally->back, tally->start)) {
      std::printf("failed: %zu of %zu back\n", tally->back.load(), count);
      status = 1;
    } else {
      std::size_t peak = 0;
      for (auto& s : tally->perSecond) peak = std::max(peak, s.load());
      std::printf("back %zu %.2f %zu %zu\n", count, std::chrono::duration<double>(Clock::now() - tally->start).count(),
                  tally->attempts.load(), peak);
    }
    std::fflush(stdout);
  }
  root->Cancel();
  for (auto& cl : clients) cl->Destroy();
  for (auto& cl : clients) cl->Wait();
  return status;
}
