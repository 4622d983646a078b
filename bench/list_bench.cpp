// User list at the scale of the largest channels, and the ISUPPORT queries
// the list and the channel target make.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "irc/isupport/isupport.hpp"
#include "irc/list/list.hpp"

namespace {

using irc::isupport::ISupport;
using irc::list::List;

constexpr int members = 100000;

std::string randomText(std::mt19937& rng, std::size_t n) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  std::uniform_int_distribution<std::size_t> d(0, sizeof(alphabet) - 2);
  std::string s(n, ' ');
  for (auto& c : s) c = alphabet[d(rng)];
  return s;
}

// Unique 9-byte nicks (lower-case unique too), in random order.
std::vector<std::string> makeNicks(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    std::string s = randomText(rng, 4);
    char num[12];
    std::snprintf(num, sizeof num, "%05d", i);
    out.push_back(s + num);
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// A NAMES reply: about 1% operators, 5% voiced, the rest without prefix.
std::vector<std::string> makeTokens(const std::vector<std::string>& nicks) {
  std::mt19937 rng(99);
  std::vector<std::string> out;
  out.reserve(nicks.size());
  for (const auto& n : nicks) {
    int r = static_cast<int>(rng() % 100);
    out.push_back((r == 0 ? "@" : r < 6 ? "+" : "") + n);
  }
  return out;
}

void setUp(ISupport& is) {
  is.Set("PREFIX", "(qaohv)~&@%+");
  is.Set("CHANMODES", "beI,k,l,imnpst");
  is.Set("CHANTYPES", "#&");
}

std::string renamed(const std::string& nick) {
  std::string out = "r";
  out += nick;
  return out;
}

long residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4096;
}

// Registered first, so that the heap has not yet been grown by other runs.
void BM_MemoryPerMember(benchmark::State& state) {
  ISupport is;
  setUp(is);
  auto nicks = makeNicks(members, 1);
  std::mt19937 rng(5);
  std::vector<irc::list::User> users(members);
  for (int i = 0; i < members; ++i) {
    users[i].Nick = nicks[i];
    users[i].User = randomText(rng, 8);
    users[i].Host = randomText(rng, 30);
  }
  for (auto _ : state) {
    long before = residentBytes();
    auto list = List::New(is);
    list->SetAutoSort(false);
    for (const auto& u : users) list->Insert(u);
    list->SetAutoSort(true);
    long after = residentBytes();
    state.counters["bytes_per_member"] = static_cast<double>(after - before) / members;
    benchmark::DoNotOptimize(list->Size());
    state.PauseTiming();
    list.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MemoryPerMember)->Iterations(1)->Unit(benchmark::kMillisecond);

// Arg 0: autosort off while the tokens arrive, on at the end (the channel's
// way). Arg 1: autosort on throughout, every member placed by search.
void BM_FillFromNames(benchmark::State& state) {
  ISupport is;
  setUp(is);
  auto tokens = makeTokens(makeNicks(members, 2));
  bool autosort = state.range(0) != 0;
  for (auto _ : state) {
    auto list = List::New(is);
    if (!autosort) list->SetAutoSort(false);
    for (const auto& t : tokens) list->InsertFromNamesToken(t);
    if (!autosort) list->SetAutoSort(true);
    benchmark::DoNotOptimize(list->Size());
    state.PauseTiming();
    list.reset();
    state.ResumeTiming();
  }
  state.counters["members"] = members;
}
BENCHMARK(BM_FillFromNames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 20,000 joins, parts, renames and mode changes in a 100,000-member list with
// autosort on; each operation is timed on its own for the median.
void BM_ChurnMix(benchmark::State& state) {
  ISupport is;
  setUp(is);
  auto nicks = makeNicks(members, 3);
  auto tokens = makeTokens(nicks);
  auto fresh = makeNicks(20000, 4);
  for (auto& f : fresh) f[0] = '-';  // never clash with the members
  constexpr int ops = 20000;
  std::vector<double> times;
  times.reserve(ops);
  for (auto _ : state) {
    state.PauseTiming();
    auto list = List::New(is);
    list->SetAutoSort(false);
    for (const auto& t : tokens) list->InsertFromNamesToken(t);
    list->SetAutoSort(true);
    std::vector<std::string> present = nicks;
    std::size_t nextFresh = 0;
    std::mt19937 rng(7);
    times.clear();
    state.ResumeTiming();
    for (int i = 0; i < ops; ++i) {
      int kind = i % 4;
      std::size_t victim = rng() % present.size();
      auto t0 = std::chrono::steady_clock::now();
      switch (kind) {
        case 0:  // join
          list->InsertFromNamesToken(fresh[nextFresh]);
          break;
        case 1:  // part
          list->Remove(present[victim]);
          break;
        case 2:  // rename
          list->Rename(present[victim], renamed(present[victim]));
          break;
        default:  // op or deop, which moves the member
          if (rng() % 2) list->AddMode(present[victim], U'o');
          else list->RemoveMode(present[victim], U'o');
      }
      auto t1 = std::chrono::steady_clock::now();
      times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      if (kind == 0) present.push_back(fresh[nextFresh++]);
      else if (kind == 1) { present[victim] = present.back(); present.pop_back(); }
      else if (kind == 2) present[victim] = renamed(present[victim]);
    }
    state.PauseTiming();
    std::sort(times.begin(), times.end());
    state.counters["median_us"] = times[times.size() / 2];
    state.counters["p99_us"] = times[times.size() * 99 / 100];
    state.counters["max_us"] = times.back();
    list.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * ops);
}
BENCHMARK(BM_ChurnMix)->Unit(benchmark::kMillisecond);

void BM_ListLookup(benchmark::State& state) {
  ISupport is;
  setUp(is);
  auto nicks = makeNicks(members, 6);
  auto list = List::New(is);
  list->SetAutoSort(false);
  for (const auto& t : makeTokens(nicks)) list->InsertFromNamesToken(t);
  list->SetAutoSort(true);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(list->PrefixedNick(nicks[i++ % nicks.size()]));
  }
}
BENCHMARK(BM_ListLookup);

void BM_ISupportIsModeHigher(benchmark::State& state) {
  ISupport is;
  setUp(is);
  for (auto _ : state) benchmark::DoNotOptimize(is.IsModeHigher(U'h', U'v'));
}
BENCHMARK(BM_ISupportIsModeHigher);

void BM_RanksIsModeHigher(benchmark::State& state) {
  ISupport is;
  setUp(is);
  auto ranks = is.Ranks();
  for (auto _ : state) benchmark::DoNotOptimize(ranks->IsModeHigher(U'h', U'v'));
}
BENCHMARK(BM_RanksIsModeHigher);

void BM_ISupportIsChannel(benchmark::State& state) {
  ISupport is;
  setUp(is);
  for (auto _ : state) benchmark::DoNotOptimize(is.IsChannel("#lobby"));
}
BENCHMARK(BM_ISupportIsChannel);

void BM_ISupportModeTakesArgument(benchmark::State& state) {
  ISupport is;
  setUp(is);
  for (auto _ : state) benchmark::DoNotOptimize(is.ModeTakesArgument(U'l', true));
}
BENCHMARK(BM_ISupportModeTakesArgument);

}  // namespace

BENCHMARK_MAIN();
