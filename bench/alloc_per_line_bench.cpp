// Heap allocations per line in the steady state of a tagged channel flood:
// a client on a one-thread engine with a no-op handler reads the flood of a
// loopback server (irc/testing/flood_peer.hpp: tagged PRIVMSGs to #bench from
// the members of its NAMES reply), and a counting operator new counts every
// allocation between two points of the flood, on the engine's thread (the
// client's own work) and in the whole process.
//
//   alloc_per_line_bench [WARM-UP-LINES [MEASURED-LINES]]   (default 200000 1000000)
//   alloc_per_line_bench bigchannel [WARM-UP-LINES]          (default 10000)
//
// The second form counts the big-channel scenario of bench/e2e (a NAMES of
// 100,000 members, then 20,000 joins, parts, quits, nicks and modes) after
// its first WARM-UP-LINES lines, up to its end.
//
// Prints one line: "alloc_per_line engine_thread=A process=P lines=N seconds=S rate=R".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include "bench/e2e/scenarios.hpp"
#include "irc/client.hpp"
#include "irc/testing/alloc_counter.hpp"
#include "irc/testing/flood_peer.hpp"
#include "irc/testing/script_server.hpp"

using irc::testing::processAllocs;
using irc::testing::threadAllocs;

namespace {

struct Mark {
  std::uint64_t thread = 0, process = 0;
  std::chrono::steady_clock::time_point at;
  static Mark Now() { return {threadAllocs, processAllocs.load(), std::chrono::steady_clock::now()}; }
};

void report(const Mark& start, const Mark& end, std::uint64_t measured) {
  const double seconds = std::chrono::duration<double>(end.at - start.at).count();
  std::printf("alloc_per_line engine_thread=%.4f process=%.4f lines=%llu seconds=%.3f rate=%.0f\n",
              double(end.thread - start.thread) / double(measured),
              double(end.process - start.process) / double(measured), static_cast<unsigned long long>(measured),
              seconds, double(measured) / seconds);
}

int bigChannel(std::uint64_t warm) {
  const bench::Scenario sc = bench::makeBigChannel();
  if (warm >= sc.events) {
    std::fprintf(stderr, "alloc_per_line_bench: the scenario has only %zu lines\n", sc.events);
    return 2;
  }
  Mark start, end;
  std::uint64_t lines = 0;  // handler-only state
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  irc::testing::ScriptServer server;
  irc::Config config;
  config.Nick = bench::ClientNick;
  auto client = irc::New(irc::Engine::New(1), irc::Context::Background(), config);
  client->AddHandler([&](irc::Event& e, irc::Client&) {
    if (e.Kind() != "packet") return;
    if (lines == 0 && e.Name() != "packet.join") return;  // the scenario starts with our JOIN
    if (e.Name() == "packet.ping") {
      end = Mark::Now();
      std::lock_guard lk(mutex);
      done = true;
      cv.notify_all();
      return;
    }
    if (++lines == warm + 1) start = Mark::Now();
  });
  if (client->Connect(server.Address(), false) || !server.Accept() ||
      !server.Register(bench::ClientNick, "PREFIX=(qaohv)~&@%+ CHANMODES=beI,k,l,imnpst CHANTYPES=#& NETWORK=Bench")) {
    std::fprintf(stderr, "alloc_per_line_bench: the client did not register\n");
    return 1;
  }
  server.Send(sc.timed);
  server.SendLine("PING :done");
  {
    std::unique_lock lk(mutex);
    if (!cv.wait_for(lk, std::chrono::minutes(2), [&] { return done; })) {
      std::fprintf(stderr, "alloc_per_line_bench: the scenario did not get through\n");
      return 1;
    }
  }
  client->Destroy();
  client->Wait();
  report(start, end, sc.events - warm);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "bigchannel")
    return bigChannel(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000);
  const std::uint64_t warm = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
  const std::uint64_t measured = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;

  Mark start, end;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  irc::testing::FloodPeer flood;
  irc::Config config;
  config.Nick = "Test";
  auto client = irc::New(irc::Engine::New(1), irc::Context::Background(), config);
  client->AddHandler([&](irc::Event& e, irc::Client&) {
    if (e.Name() != "packet.privmsg") return;
    const auto seq = irc::testing::FloodPeer::Sequence(e.Text);
    if (!seq) return;
    if (*seq == warm) start = Mark::Now();
    if (*seq == warm + measured) {
      end = Mark::Now();
      std::lock_guard lk(mutex);
      done = true;
      cv.notify_all();
    }
  });
  std::thread dial([&] {
    if (auto err = client->Connect(flood.Address(), false))
      std::fprintf(stderr, "connect: %s\n", err.Message().c_str());
  });
  if (!flood.Start("Test")) {
    std::fprintf(stderr, "alloc_per_line_bench: the client did not register\n");
    return 1;
  }
  dial.join();
  {
    std::unique_lock lk(mutex);
    if (!cv.wait_for(lk, std::chrono::minutes(5), [&] { return done; })) {
      std::fprintf(stderr, "alloc_per_line_bench: the flood did not get through\n");
      return 1;
    }
  }
  flood.Stop();
  client->Destroy();
  client->Wait();
  report(start, end, measured);
  return 0;
}
