// User list at the scale of the largest channels, and the ISUPPORT queries
// the list and the channel target make.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "irc/ircutil/casemap.hpp"
#include "irc/isupport/isupport.hpp"
#include "irc/list/list.hpp"
#include "irc/testing/alloc_counter.hpp"

// Every allocation of the process is counted, so a benchmark can report
// allocations (and bytes) per operation.
using irc::testing::processAllocs;
using irc::testing::processBytes;

namespace {

using irc::isupport::ISupport;

// Allocations made between construction and Per(), divided by the operations.
struct AllocMeter {
  std::size_t count = processAllocs.load(), bytes = processBytes.load();
  void Report(benchmark::State& state, double ops, const char* prefix = "allocs") const {
    state.counters[std::string(prefix) + "_per_op"] = static_cast<double>(processAllocs.load() - count) / ops;
  }
  double Bytes() const { return static_cast<double>(processBytes.load() - bytes); }
};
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
          if (rng() % 2)
            list->AddMode(present[victim], U'o');
          else
            list->RemoveMode(present[victim], U'o');
      }
      auto t1 = std::chrono::steady_clock::now();
      times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      if (kind == 0)
        present.push_back(fresh[nextFresh++]);
      else if (kind == 1) {
        present[victim] = present.back();
        present.pop_back();
      } else if (kind == 2)
        present[victim] = renamed(present[victim]);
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

// Members whose nick case-folds differently from its lower-casing ("ß"
// folds to "ss"), each already holding the account that the messages carry.
std::vector<std::string> unusualNicks(int n, unsigned seed) {
  auto out = makeNicks(n, seed);
  for (auto& s : out) s = "\xC3\x9F" + s;
  return out;
}

// An account-tagged channel message from a member whose account is already
// known: the steady state of a busy channel. Arg 0: the senders are the
// unusual members; arg 1: ASCII senders in a list that also holds the
// unusual members.
void BM_PatchAccountUnusualNicks(benchmark::State& state) {
  constexpr int n = 20000;
  ISupport is;
  setUp(is);
  auto odd = unusualNicks(n, 11);
  auto plain = makeNicks(1000, 12);
  List list(is);
  irc::list::User u;
  u.Account = "acct";
  for (const auto& nick : odd) {
    u.Nick = nick;
    list.Insert(u);
  }
  for (const auto& nick : plain) {
    u.Nick = nick;
    list.Insert(u);
  }
  const auto& senders = state.range(0) == 0 ? odd : plain;
  irc::list::UserPatch patch;
  patch.Account = "acct";
  std::size_t i = 0;
  AllocMeter meter;
  for (auto _ : state) benchmark::DoNotOptimize(list.Patch(senders[i++ % senders.size()], patch));
  meter.Report(state, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PatchAccountUnusualNicks)->Arg(0)->Arg(1);

// What a channel message takes from the list today: the sender's prefixed
// nick, then the account-tag patch. Arg: nick length (9 fits a short-string
// buffer, 24 does not).
std::vector<std::string> nicksOfLength(int n, std::size_t len, unsigned seed) {
  auto out = makeNicks(n, seed);
  for (auto& s : out) s.insert(0, len - s.size(), 'n');
  return out;
}

void fillForMessages(List& list, const std::vector<std::string>& nicks) {
  irc::list::User u;
  u.Account = "acct";
  list.SetAutoSort(false);
  for (std::size_t k = 0; k < nicks.size(); ++k) {
    u.Nick = nicks[k];
    u.Modes = k % 20 == 0 ? "o" : "";
    list.Insert(u);
  }
  list.SetAutoSort(true);
}

void BM_MessageTwoCalls(benchmark::State& state) {
  ISupport is;
  setUp(is);
  auto nicks = nicksOfLength(members, static_cast<std::size_t>(state.range(0)), 13);
  List list(is);
  fillForMessages(list, nicks);
  irc::list::UserPatch patch;
  patch.Account = "acct";
  std::size_t i = 0;
  AllocMeter meter;
  for (auto _ : state) {
    const auto& nick = nicks[i++ % nicks.size()];
    benchmark::DoNotOptimize(list.PrefixedNick(nick));
    benchmark::DoNotOptimize(list.Patch(nick, patch));
  }
  meter.Report(state, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MessageTwoCalls)->Arg(9)->Arg(24);

// The same through the one call the routing makes for a channel message.
void BM_MessageFrom(benchmark::State& state) {
  ISupport is;
  setUp(is);
  auto nicks = nicksOfLength(members, static_cast<std::size_t>(state.range(0)), 13);
  List list(is);
  fillForMessages(list, nicks);
  std::string prefixed;
  std::size_t i = 0;
  AllocMeter meter;
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.MessageFrom(nicks[i++ % nicks.size()], "acct", prefixed));
  }
  meter.Report(state, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MessageFrom)->Arg(9)->Arg(24);

// A PREFIX of thousands of modes (code points from U+4E00, prefixes from
// U+AC00), then a NAMES of 2,000 members the channel's way; every member has
// one to three prefixes.
void BM_WidePrefixNames(benchmark::State& state) {
  const auto modes = static_cast<std::size_t>(state.range(0));
  std::u32string m, p;
  for (std::size_t k = 0; k < modes; ++k) {
    m.push_back(static_cast<char32_t>(0x4E00 + k));
    p.push_back(static_cast<char32_t>(0xAC00 + k));
  }
  std::string prefix = "(" + irc::ircutil::EncodeUTF8(m) + ")" + irc::ircutil::EncodeUTF8(p);
  auto nicks = makeNicks(2000, 14);
  std::mt19937 rng(15);
  std::vector<std::string> tokens;
  for (const auto& nick : nicks) {
    std::u32string pre;
    for (int k = static_cast<int>(rng() % 3); k >= 0; --k) pre.push_back(p[rng() % p.size()]);
    tokens.push_back(irc::ircutil::EncodeUTF8(pre) + nick);
  }
  for (auto _ : state) {
    ISupport is;
    is.Set("PREFIX", prefix);
    List list(is);
    list.SetAutoSort(false);
    for (const auto& t : tokens) list.InsertFromNamesToken(t);
    list.SetAutoSort(true);
    list.AddMode(nicks[0], m[modes / 2]);
    list.RemoveMode(nicks[0], m[modes / 2]);
    benchmark::DoNotOptimize(list.Size());
  }
  state.counters["members"] = 2000;
}
BENCHMARK(BM_WidePrefixNames)->Arg(3000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// 50,000 channels joined by force: a list each, holding only the client.
// Reports the heap bytes and resident bytes per list, the member included.
void BM_ManyLists(benchmark::State& state) {
  constexpr int lists = 50000;
  ISupport is;
  setUp(is);
  irc::list::User self;
  self.Nick = "me";
  for (auto _ : state) {
    std::vector<std::shared_ptr<List>> all;
    all.reserve(lists);
    long before = residentBytes();
    AllocMeter meter;
    for (int k = 0; k < lists; ++k) {
      all.push_back(List::New(is));
      all.back()->Insert(self);
    }
    state.counters["heap_bytes_per_list"] = meter.Bytes() / lists;
    meter.Report(state, lists);
    state.counters["resident_bytes_per_list"] = static_cast<double>(residentBytes() - before) / lists;
    state.PauseTiming();
    all.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ManyLists)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
