// The event loop's throughput: events emitted from one thread and handled by
// a no-op handler.
#include <benchmark/benchmark.h>

#include <atomic>

#include "irc/client.hpp"

namespace {

// Times batches of a million events from Emit until the handler has counted them, so delivery is
// measured and not just queuing.
void BM_EmitToNoOpHandler(benchmark::State& state) {
  auto root = irc::Context::Background();
  auto client = irc::New(root, {});
  std::atomic<std::int64_t> handled{0};
  client->AddHandler([&](irc::Event&, irc::Client&) { handled.fetch_add(1, std::memory_order_relaxed); });
  const irc::Event proto = irc::NewEvent("bench", "noop");
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    // The count runs on across batches: from 1,000,000 the next target is 2,000,000.
    const std::int64_t target = handled.load() + n;
    for (std::int64_t i = 0; i < n; ++i) client->Emit(proto);
    while (handled.load(std::memory_order_relaxed) < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * n);
  root->Cancel();
  // The handler refers to handled, which would be destroyed before client on return, so client is
  // released first.
  client.reset();
}
BENCHMARK(BM_EmitToNoOpHandler)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
