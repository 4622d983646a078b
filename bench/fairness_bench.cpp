// Fairness on a shared engine: a quiet client's PING round trip while another
// client on the same one-thread engine takes a tagged channel flood at full
// speed (irc/testing/flood_peer.hpp). The quiet client's server sends a PING,
// waits for its PONG, pauses and sends the next; the flood runs throughout.
//
//   fairness_bench [PINGS [PAUSE-MS]]   (default 500 2)
//
// Prints one line: "fairness pings=N median_ms=M p99_ms=P max_ms=X flood_lines=L";
// the aim is a p99 within 5 ms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "irc/client.hpp"
#include "irc/engine.hpp"
#include "irc/testing/flood_peer.hpp"
#include "irc/testing/script_server.hpp"

namespace {

irc::Config nickConfig(std::string nick) {
  irc::Config c;
  c.Nick = std::move(nick);
  c.User = "u";
  c.RealName = "...";
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const int pings = argc > 1 ? std::atoi(argv[1]) : 500;
  const auto pause = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 2);
  if (pings < 1) {
    std::fprintf(stderr, "usage: fairness_bench [PINGS [PAUSE-MS]]\n");
    return 2;
  }

  auto engine = irc::Engine::New(1);
  auto root = irc::Context::Background();
  irc::testing::FloodPeer flood;
  std::atomic<std::uint64_t> floodLines{0};
  auto flooded = irc::New(engine, root, nickConfig("Test"));
  flooded->AddHandler([&](irc::Event& e, irc::Client&) {
    if (e.Name() == "packet.privmsg") floodLines.fetch_add(1, std::memory_order_relaxed);
  });
  std::thread dial([&] {
    if (auto err = flooded->Connect(flood.Address(), false))
      std::fprintf(stderr, "fairness_bench: connect: %s\n", err.Message().c_str());
  });
  if (!flood.Start("Test")) {
    std::fprintf(stderr, "fairness_bench: the flooded client did not register\n");
    return 1;
  }
  dial.join();

  irc::testing::ScriptServer server;
  auto quiet = irc::New(engine, root, nickConfig("Quiet"));
  if (quiet->Connect(server.Address(), false) || !server.Accept() || !server.Register("Quiet")) {
    std::fprintf(stderr, "fairness_bench: the quiet client did not register\n");
    return 1;
  }
  // The flood is under way before the first PING.
  for (int i = 0; i < 2000 && floodLines.load() < 100'000; ++i) std::this_thread::sleep_for(5ms);
  if (floodLines.load() < 100'000) {
    std::fprintf(stderr, "fairness_bench: the flood did not get going\n");
    return 1;
  }

  std::vector<double> ms;
  const auto linesBefore = floodLines.load();
  for (int i = 0; i < pings; ++i) {
    const std::string token = "p" + std::to_string(i);
    const auto sent = std::chrono::steady_clock::now();
    server.SendLine("PING :" + token);
    if (!server.ExpectLine("PONG :" + token, 5s)) {
      std::fprintf(stderr, "fairness_bench: no PONG for PING %d\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    std::this_thread::sleep_for(pause);
  }
  const auto linesDuring = floodLines.load() - linesBefore;
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))]; };
  std::printf("fairness pings=%d median_ms=%.3f p99_ms=%.3f max_ms=%.3f flood_lines=%llu\n", pings, at(0.5), at(0.99),
              ms.back(), static_cast<unsigned long long>(linesDuring));
  flood.Stop();
  flooded->Destroy();
  quiet->Destroy();
  flooded->Wait();
  quiet->Wait();
  return linesDuring > 0 ? 0 : 1;
}
