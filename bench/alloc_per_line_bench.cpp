// Heap allocations per line in the steady state of a tagged channel flood:
// a client on a one-thread engine with a no-op handler reads the flood of a
// loopback server (irc/testing/flood_peer.hpp: tagged PRIVMSGs to #bench from
// the members of its NAMES reply), and a counting operator new counts every
// allocation between two points of the flood, on the engine's thread (the
// client's own work) and in the whole process.
//
//   alloc_per_line_bench [WARM-UP-LINES [MEASURED-LINES]]   (default 200000 1000000)
//
// Prints one line: "alloc_per_line engine_thread=A process=P lines=N seconds=S rate=R".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "irc/client.hpp"
#include "irc/testing/alloc_counter.hpp"
#include "irc/testing/flood_peer.hpp"

using irc::testing::processAllocs;
using irc::testing::threadAllocs;

int main(int argc, char** argv) {
  const std::uint64_t warm = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
  const std::uint64_t measured = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;

  struct Mark {
    std::uint64_t thread = 0, process = 0;
    std::chrono::steady_clock::time_point at;
  };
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
    if (*seq == warm) start = {threadAllocs, processAllocs.load(), std::chrono::steady_clock::now()};
    if (*seq == warm + measured) {
      end = {threadAllocs, processAllocs.load(), std::chrono::steady_clock::now()};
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
  const double seconds = std::chrono::duration<double>(end.at - start.at).count();
  std::printf("alloc_per_line engine_thread=%.4f process=%.4f lines=%llu seconds=%.3f rate=%.0f\n",
              double(end.thread - start.thread) / double(measured),
              double(end.process - start.process) / double(measured), static_cast<unsigned long long>(measured),
              seconds, double(measured) / seconds);
  return 0;
}
