// A netsplit of 10,000 users handled inside one IRCv3 batch and the same
// lines outside a batch, through a client without a connection (each event
// takes the whole path of the event loop but the socket); and the memory that
// 100,000 batch starts that never end leave behind.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "irc/client.hpp"

namespace {

using namespace irc;

constexpr int users = 10000;

Event parse(const std::string& line) {
  Event e;
  if (ParsePacket(line, e)) std::abort();
  return e;
}

void feed(Client& client, const std::string& line) { client.Emit(parse(line))->Wait(); }

std::shared_ptr<Client> newClient(ContextPtr root, bool batchCap) {
  Config c;
  c.Nick = "Test";
  if (batchCap) c.Caps = {"batch"};
  auto client = New(root, c);
  client->ISupport().Set("CHANTYPES", "#");
  client->ISupport().Set("PREFIX", "(ov)@+");
  feed(*client, ":irc.test 001 Test :Welcome");
  if (batchCap) feed(*client, ":irc.test CAP Test ACK :batch");
  return client;
}

void fill(Client& client, const std::vector<std::string>& nicks) {
  feed(client, ":Test!t@h JOIN #big");
  std::string line;
  for (std::size_t i = 0; i < nicks.size(); ++i) {
    if (line.empty()) line = ":irc.test 353 Test = #big :Test";
    line += " " + nicks[i];
    if (i % 100 == 99 || i + 1 == nicks.size()) {
      feed(client, line);
      line.clear();
    }
  }
  feed(client, ":irc.test 366 Test #big :End of /NAMES list.");
}

// Arg 0: 0 without the capability (today's client), 1 the same lines with it
// but outside a batch, 2 inside one netsplit batch.
void BM_Netsplit(benchmark::State& state) {
  const int mode = int(state.range(0));
  auto root = Context::Background();
  auto client = newClient(root, mode != 0);
  std::vector<std::string> nicks;
  for (int i = 0; i < users; ++i) nicks.push_back("user" + std::to_string(i));
  std::vector<Event> lines;
  if (mode == 2) lines.push_back(parse(":irc.test BATCH +ns netsplit irc.a.example irc.b.example"));
  const std::string tag = mode == 2 ? "@batch=ns " : "";
  for (const auto& n : nicks)
    lines.push_back(parse(tag + ":" + n + "!u@host.example QUIT :irc.a.example irc.b.example"));
  if (mode == 2) lines.push_back(parse(":irc.test BATCH -ns"));

  for (auto _ : state) {
    state.PauseTiming();
    fill(*client, nicks);
    state.ResumeTiming();
    ContextPtr last;
    for (const auto& e : lines) last = client->Emit(e);
    last->Wait();
    if (client->Channel("#big")->UserList().Users().size() != 1) std::abort();
  }
  state.counters["per_quit"] =
      benchmark::Counter(users, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  root->Cancel();
}
BENCHMARK(BM_Netsplit)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// 100,000 "BATCH +ref" lines that never end: at most 64 stay open.
void BM_UnmatchedBatchStarts(benchmark::State& state) {
  auto root = Context::Background();
  auto client = newClient(root, true);
  std::vector<Event> starts;
  for (int i = 0; i < 100000; ++i)
    starts.push_back(parse(":irc.test BATCH +" + std::to_string(i) + "abcdefghijklmnopqrstuvwxyz netsplit a b"));
  const long before = residentKiB();
  for (auto _ : state) {
    ContextPtr last;
    for (const auto& e : starts) last = client->Emit(e);
    last->Wait();
  }
  state.counters["rss_growth_KiB"] = double(residentKiB() - before);
  state.counters["open_of_first_64"] = double(client->Batches("63abcdefghijklmnopqrstuvwxyz").size());
  state.counters["open_beyond_64"] = double(client->Batches("64abcdefghijklmnopqrstuvwxyz").size());
  root->Cancel();
}
BENCHMARK(BM_UnmatchedBatchStarts)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
