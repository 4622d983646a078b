#include "irc/list/list.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>

#include "irc/ircutil/casemap.hpp"

namespace irc::list {

using ircutil::AppendUTF8;
using ircutil::DecodeFirst;
using ircutil::DecodeUTF8;
using ircutil::EncodeUTF8;

char32_t User::HighestMode() const { return DecodeFirst(Modes).c; }

void User::updatePrefixedNick() {
  auto first = DecodeFirst(Prefixes);
  PrefixedNick.assign(Prefixes, 0, first.size);
  PrefixedNick += Nick;
}

void User::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("nick", Nick);
  if (!User.empty()) w.Field("user", User);
  if (!Host.empty()) w.Field("host", Host);
  if (!Account.empty()) w.Field("account", Account);
  if (!Away.empty()) w.Field("away", Away);
  w.Field("modes", Modes);
  w.Field("prefixes", Prefixes);
  w.Field("prefixedNick", PrefixedNick);
  w.EndObject();
}

namespace {

// Fold is the case-folded nick of an unusual member, empty for the others.
enum Field { Lower, Nick, UserName, Host, Account, Away, Modes, Prefixes, Fold, FieldCount };
using Fields = std::array<std::string_view, FieldCount>;

// A block splits in two when it grows past this many members.
constexpr std::size_t blockMax = 512;

// Room for one more member in blk: capacity doubles from 4 up to the most a
// block holds before it splits, so a small list holds little.
template <typename T>
void makeRoom(std::vector<T>& blk) {
  if (blk.size() < blk.capacity()) return;
  std::size_t next = std::max<std::size_t>(4, blk.capacity() * 2);
  blk.reserve(next >= blockMax ? blockMax + 1 : next);
}

// The index never fills beyond four slots in five.
constexpr std::size_t loadNum = 4, loadDen = 5;

bool isASCII(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// The first character of s; ASCII without the general decoder.
ircutil::FirstChar firstChar(std::string_view s) {
  if (!s.empty() && static_cast<unsigned char>(s[0]) < 0x80) return {static_cast<char32_t>(s[0]), 1};
  return DecodeFirst(s);
}

}  // namespace

// The records' memory of a list that has grown: carved from large chunks and
// reused by size, so that a busy channel's joins, renames and mode changes,
// which replace records, cost no allocation of their own. Records may be made
// outside the list's lock, hence a lock of its own. The chunks go with the list.
class List::RecordPool {
 public:
  void* Allocate(std::size_t n) {
    if (n > maxSmall) return ::operator new(n);
    const std::size_t c = (n + grain - 1) / grain;
    std::lock_guard l(mutex);
    if (FreeNode* f = free[c]) {
      free[c] = f->next;
      return f;
    }
    const std::size_t bytes = c * grain;
    if (left < bytes) {
      chunks.emplace_back(new std::byte[chunkBytes]);
      bump = chunks.back().get();
      left = chunkBytes;
    }
    void* p = bump;
    bump += bytes;
    left -= bytes;
    return p;
  }
  void Free(void* p, std::size_t n) {
    if (n > maxSmall) {
      ::operator delete(p);
      return;
    }
    const std::size_t c = (n + grain - 1) / grain;
    std::lock_guard l(mutex);
    auto* f = static_cast<FreeNode*>(p);
    f->next = free[c];
    free[c] = f;
  }

 private:
  struct FreeNode {
    FreeNode* next;
  };
  static constexpr std::size_t grain = 16, maxSmall = 512, chunkBytes = 64 * 1024;

  std::mutex mutex;
  std::array<FreeNode*, maxSmall / grain + 1> free{};
  std::vector<std::unique_ptr<std::byte[]>> chunks;
  std::byte* bump = nullptr;
  std::size_t left = 0;
};

// One member in a single allocation: a small header followed by its texts,
// each stored once, back to back. The lower-cased nick is kept for the index
// key and for sorting without case-mapping on every comparison.
struct List::Record {
  // Rank of the highest mode under the list's ranks (smaller is higher).
  std::uint32_t rank = 0;
  // Index::HashOf(lower()), computed once when the record is made.
  std::uint32_t hash = 0;
  // CaseFold(nick) != lower-cased nick.
  bool unusual = false;
  // Made in the list's pool rather than as an allocation of its own.
  bool pooled = false;
  std::uint32_t ends[FieldCount];

  std::string_view field(Field f) const {
    std::uint32_t start = f == 0 ? 0 : ends[f - 1];
    return {reinterpret_cast<const char*>(this + 1) + start, ends[f] - start};
  }
  std::string_view lower() const { return field(Lower); }
  Fields fields() const {
    Fields out;
    for (int f = 0; f < FieldCount; ++f) out[f] = field(static_cast<Field>(f));
    return out;
  }

  // A record holding f whose key (f[Lower]) and its traits are already known.
  static RecordPtr Make(List& list, const Fields& f, bool unusual, std::uint32_t hash) {
    RecordPtr r = alloc(list, f);
    r->unusual = unusual;
    r->hash = hash;
    return r;
  }

  // A record holding f, with the key made from f[Nick] (f[Lower] and
  // f[Fold] are ignored).
  static RecordPtr MakeKeyed(List& list, Fields f) {
    std::string_view nick = f[Nick];
    if (isASCII(nick)) {
      // Lower-cased in place: no temporary, and ASCII folds as it lower-cases.
      f[Lower] = nick;
      RecordPtr r = alloc(list, f);
      char* key = reinterpret_cast<char*>(r.get() + 1);
      for (std::size_t i = 0; i < nick.size(); ++i) key[i] = asciiLower(key[i]);
      r->hash = Index::HashOf(r->lower());
      return r;
    }
    std::string lower = ircutil::ToLower(nick);
    std::string fold = ircutil::CaseFold(nick);
    f[Lower] = lower;
    f[Fold] = fold != lower ? std::string_view(fold) : std::string_view();
    RecordPtr r = alloc(list, f);
    r->unusual = fold != lower;
    r->hash = Index::HashOf(r->lower());
    return r;
  }

  list::User ToUser() const {
    list::User u;
    u.Nick = field(Nick);
    u.User = field(UserName);
    u.Host = field(Host);
    u.Account = field(Account);
    u.Away = field(Away);
    u.Modes = field(Modes);
    u.Prefixes = field(Prefixes);
    u.updatePrefixedNick();
    return u;
  }

  // The highest prefix and the nick, into out's storage.
  void prefixedNick(std::string& out) const {
    auto prefixes = field(Prefixes);
    auto nick = field(Nick);
    auto highest = prefixes.substr(0, firstChar(prefixes).size);
    out.reserve(highest.size() + nick.size());
    out.assign(highest);
    out.append(nick);
  }

  // The bytes a record of these texts takes.
  std::size_t bytes() const { return sizeof(Record) + ends[FieldCount - 1]; }

 private:
  static RecordPtr alloc(List& list, const Fields& f) {
    std::size_t total = 0;
    for (auto s : f) total += s.size();
    RecordPool* pool = list.poolForMore();
    void* mem = pool ? pool->Allocate(sizeof(Record) + total) : ::operator new(sizeof(Record) + total);
    auto* r = new (mem) Record;
    r->pooled = pool != nullptr;
    char* out = reinterpret_cast<char*>(r + 1);
    std::uint32_t end = 0;
    for (int i = 0; i < FieldCount; ++i) {
      if (!f[i].empty()) std::memcpy(out + end, f[i].data(), f[i].size());
      end += static_cast<std::uint32_t>(f[i].size());
      r->ends[i] = end;
    }
    return RecordPtr(r, RecordDelete{&list});
  }
};

// A nick lower-cased or case-folded for lookup. ASCII nicks, which both
// map alike, need no allocation.
struct List::Key {
  enum Kind { Lowered, Folded };
  Key(std::string_view nick, Kind kind) {
    if (nick.size() <= sizeof small && isASCII(nick)) {
      for (std::size_t i = 0; i < nick.size(); ++i) small[i] = asciiLower(nick[i]);
      view = {small, nick.size()};
    } else {
      big = kind == Lowered ? ircutil::ToLower(nick) : ircutil::CaseFold(nick);
      view = big;
    }
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  std::string_view view;

 private:
  char small[64];
  std::string big;
};

// Patch's texts, borrowed.
struct List::FieldPatch {
  std::string_view User{}, Host{}, Account{};
  bool ClearAccount = false;
  std::string_view Away{};
  bool ClearAway = false;
};

void List::RecordDelete::operator()(Record* r) const {
  const std::size_t n = r->bytes();
  const bool pooled = r->pooled;
  r->~Record();
  if (pooled)
    list->pool.load(std::memory_order_acquire)->Free(r, n);
  else
    ::operator delete(r);
}

List::RecordPool* List::poolForMore() {
  // Lists of a few members, most of them, never pay for a pool.
  constexpr std::size_t poolFrom = 64;
  if (RecordPool* p = pool.load(std::memory_order_acquire)) return p;
  if (recordsMade.fetch_add(1, std::memory_order_relaxed) < poolFrom) return nullptr;
  auto fresh = std::make_unique<RecordPool>();
  RecordPool* expected = nullptr;
  if (pool.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return fresh.release();
  return expected;  // another thread's came first
}

// --- index ----------------------------------------------------------------

std::uint32_t List::Index::HashOf(std::string_view key) {
  std::uint64_t h = std::hash<std::string_view>{}(key);
  auto folded = static_cast<std::uint32_t>(h ^ (h >> 32));
  return folded == 0 ? 1 : folded;
}

std::size_t List::Index::Find(std::string_view key, std::uint32_t hash) const {
  if (count == 0) return npos;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    std::uint32_t h = hashes[i];
    if (h == 0) return npos;
    if (h == hash && recs[i]->lower() == key) return i;
  }
}

void List::Index::Insert(Record* r, std::uint32_t hash) {
  if ((count + 1) * loadDen > hashes.size() * loadNum) rehash(hashes.empty() ? 8 : hashes.size() * 2);
  std::size_t i = hash & mask;
  while (hashes[i] != 0) i = (i + 1) & mask;
  hashes[i] = hash;
  recs[i] = r;
  ++count;
}

// Backward-shift deletion: later members of the probe run move up into the
// hole unless that would put them before their home slot, so no tombstones
// are left behind.
void List::Index::Erase(std::size_t slot) {
  std::size_t hole = slot;
  for (std::size_t j = (slot + 1) & mask; hashes[j] != 0; j = (j + 1) & mask) {
    std::size_t home = hashes[j] & mask;
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      hashes[hole] = hashes[j];
      recs[hole] = recs[j];
      hole = j;
    }
  }
  hashes[hole] = 0;
  recs[hole] = nullptr;
  --count;
}

void List::Index::Clear() {
  hashes.clear();
  recs.clear();
  hashes.shrink_to_fit();
  recs.shrink_to_fit();
  count = 0;
  mask = 0;
}

void List::Index::rehash(std::size_t capacity) {
  std::vector<std::uint32_t> oldHashes(capacity, 0);
  std::vector<Record*> oldRecs(capacity, nullptr);
  oldHashes.swap(hashes);
  oldRecs.swap(recs);
  mask = capacity - 1;
  for (std::size_t k = 0; k < oldHashes.size(); ++k) {
    if (oldHashes[k] == 0) continue;
    std::size_t i = oldHashes[k] & mask;
    while (hashes[i] != 0) i = (i + 1) & mask;
    hashes[i] = oldHashes[k];
    recs[i] = oldRecs[k];
  }
}

namespace {

// The display order: by rank of the highest mode, then by lower-cased nick
// bytes. Ranks come from isupport::Ranks, where a smaller rank means
// IsModeHigher. Two different modes that the store does not rank (left over
// from before a PREFIX change) answer IsModeHigher false both ways; giving
// them one shared rank, below every ranked mode and above no mode, and then
// ordering by nick keeps this a strict weak order (a total one, since the
// lower-cased nicks are unique), so a binary-search placement and a full sort
// always agree.
template <typename R>
bool keyLess(const R* a, const R* b) {
  if (a->rank != b->rank) return a->rank < b->rank;
  return a->lower() < b->lower();
}

// Insert's preparation of modes and prefixes: modes sorted by rank (dropping
// those that are not permission modes), prefixes sorted too, or derived from
// the modes when fewer were given; both empty without a permission mode.
void prepareModes(std::string_view modes, std::string_view prefixes, const isupport::Ranks& ranks,
                  std::string& outModes, std::string& outPrefixes) {
  if (modes.empty()) return;
  if (modes.size() == 1 && prefixes.size() <= 1 && isASCII(modes) && isASCII(prefixes)) {
    // One mode, the common case: nothing to sort.
    if (!ranks.IsPermissionMode(static_cast<char32_t>(modes[0]))) return;
    outModes = modes;
    if (prefixes.empty()) {
      if (char32_t p = ranks.Prefix(static_cast<char32_t>(modes[0]))) AppendUTF8(outPrefixes, p);
    } else if (ranks.IsPrefix(static_cast<char32_t>(prefixes[0]))) {
      outPrefixes = prefixes;
    }
    return;
  }
  std::u32string sortedModes = ranks.SortModes(DecodeUTF8(modes));
  if (sortedModes.empty()) return;
  std::u32string given = DecodeUTF8(prefixes);
  std::u32string pfx = given.size() < sortedModes.size() ? ranks.Prefixes(sortedModes) : ranks.SortPrefixes(given);
  outModes = EncodeUTF8(sortedModes);
  outPrefixes = EncodeUTF8(pfx);
}

}  // namespace

List::List(isupport::ISupport& isupport) : isupport(isupport), ranks(isupport.Ranks()) {}

List::~List() {
  destroyAll();
  delete pool.load();
}

void List::destroyAll() {
  forEach([this](Record* r) { RecordDelete{this}(r); });
  users.clear();
  unusual.clear();
  index.Clear();
}

std::shared_ptr<List> List::New(isupport::ISupport& isupport) { return std::make_shared<List>(isupport); }

list::Immutable List::Immutable() const {
  if (auto owned = weak_from_this().lock()) return list::Immutable(std::move(owned));
  return list::Immutable(std::shared_ptr<const List>(std::shared_ptr<const List>(), this));
}

void List::trackUnusual(Record* r) { unusual.emplace(r->field(Fold), r); }

void List::untrackUnusual(const Record* r) {
  auto [b, e] = unusual.equal_range(r->field(Fold));
  for (auto it = b; it != e; ++it) {
    if (it->second == r) {
      unusual.erase(it);
      return;
    }
  }
}

std::uint32_t List::rankOf(const Record* r) const { return ranks->Rank(firstChar(r->field(Modes)).c); }

template <typename F>
void List::forEach(F f) const {
  for (const auto& block : users) {
    for (Record* r : block) f(r);
  }
}

std::size_t List::findSlot(std::string_view lower) const { return index.Find(lower, Index::HashOf(lower)); }

// --- display order -------------------------------------------------------

List::Pos List::lowerBound(const Record* key) const {
  if (users.empty()) return {0, 0};
  auto b = std::partition_point(users.begin(), users.end(),
                                [&](const std::vector<Record*>& blk) { return keyLess(blk.back(), key); });
  if (b == users.end()) return {users.size() - 1, users.back().size()};
  auto at = std::lower_bound(b->begin(), b->end(), key, [](const Record* x, const Record* k) { return keyLess(x, k); });
  return {static_cast<std::size_t>(b - users.begin()), static_cast<std::size_t>(at - b->begin())};
}

List::Pos List::locate(const Record* r) const {
  if (sorted) {
    Pos p = lowerBound(r);
    if (p.block < users.size() && p.at < users[p.block].size() && users[p.block][p.at] == r) return p;
  }
  // Out of order (autosort off, or a change that left the order stale): scan.
  for (std::size_t b = 0; b < users.size(); ++b) {
    auto it = std::find(users[b].begin(), users[b].end(), r);
    if (it != users[b].end()) return {b, static_cast<std::size_t>(it - users[b].begin())};
  }
  return {users.size(), 0};
}

void List::insertAt(Pos p, Record* r) {
  if (users.empty()) {
    append(r);
    return;
  }
  auto& blk = users[p.block];
  makeRoom(blk);
  blk.insert(blk.begin() + static_cast<std::ptrdiff_t>(p.at), r);
  if (blk.size() > blockMax) {
    std::vector<Record*> upper;
    upper.reserve(blockMax + 1);
    upper.assign(blk.begin() + blockMax / 2, blk.end());
    blk.resize(blockMax / 2);
    users.insert(users.begin() + static_cast<std::ptrdiff_t>(p.block) + 1, std::move(upper));
  }
}

void List::eraseAt(Pos p) {
  auto& blk = users[p.block];
  blk.erase(blk.begin() + static_cast<std::ptrdiff_t>(p.at));
  if (blk.empty()) users.erase(users.begin() + static_cast<std::ptrdiff_t>(p.block));
}

void List::append(Record* r) {
  if (users.empty() || users.back().size() >= blockMax) users.emplace_back();
  makeRoom(users.back());
  users.back().push_back(r);
}

// Whether the member at p sits between its neighbours in key order.
bool List::inOrderAt(Pos p) const {
  const Record* r = users[p.block][p.at];
  const Record* prev = nullptr;
  const Record* next = nullptr;
  if (p.at > 0)
    prev = users[p.block][p.at - 1];
  else if (p.block > 0)
    prev = users[p.block - 1].back();
  if (p.at + 1 < users[p.block].size())
    next = users[p.block][p.at + 1];
  else if (p.block + 1 < users.size())
    next = users[p.block + 1].front();
  return (!prev || keyLess(prev, r)) && (!next || keyLess(r, next));
}

void List::refreshRanks() {
  auto current = isupport.Ranks();
  if (current == ranks) return;
  ranks = std::move(current);
  forEach([&](Record* r) { r->rank = rankOf(r); });
  sorted = false;
}

namespace {

// A member's place in a full sort: a 64-bit key that orders consistently with
// keyLess, and the record to fall back on when keys are equal.
template <typename R>
struct SortEntry {
  std::uint64_t key;
  R* r;
};

// Least-significant-digit radix sort on the keys, a byte at a time; bytes
// that every key shares cost no pass.
template <typename R>
void radixSort(std::vector<SortEntry<R>>& v) {
  std::vector<std::array<std::uint32_t, 256>> counts(8);
  for (auto& c : counts) c.fill(0);
  for (const auto& e : v) {
    for (int b = 0; b < 8; ++b) ++counts[b][(e.key >> (8 * b)) & 0xFF];
  }
  std::vector<SortEntry<R>> tmp(v.size());
  for (int b = 0; b < 8; ++b) {
    auto& c = counts[b];
    if (std::find(c.begin(), c.end(), static_cast<std::uint32_t>(v.size())) != c.end()) continue;
    std::uint32_t sum = 0;
    for (auto& n : c) {
      std::uint32_t here = n;
      n = sum;
      sum += here;
    }
    for (const auto& e : v) tmp[c[(e.key >> (8 * b)) & 0xFF]++] = e;
    v.swap(tmp);
  }
}

}  // namespace

void List::fullSort() {
  // The key holds the rank in its top byte and the first seven key bytes
  // below, so the sort runs on the array alone; runs of equal keys are then
  // ordered by keyLess. Ranks that do not fit the byte (a PREFIX of hundreds
  // of modes) leave every key zero, and keyLess decides alone.
  auto rankByte = [](std::uint32_t rank) -> std::uint64_t {
    if (rank == isupport::Ranks::NoMode) return 255;
    if (rank == isupport::Ranks::Unranked) return 254;
    return rank;
  };
  bool packed = true;
  std::vector<SortEntry<Record>> all;
  all.reserve(index.Size());
  forEach([&](Record* r) {
    if (r->rank >= 254 && r->rank < isupport::Ranks::Unranked) packed = false;
    std::string_view k = r->lower();
    std::uint64_t key = rankByte(r->rank);
    for (std::size_t i = 0; i < 7; ++i) {
      key = key << 8 | (i < k.size() ? static_cast<unsigned char>(k[i]) : 0u);
    }
    all.push_back({key, r});
  });
  if (!packed) {
    for (auto& e : all) e.key = 0;
  }
  radixSort(all);
  for (auto run = all.begin(); run != all.end();) {
    auto end = std::find_if(run + 1, all.end(), [&](const auto& e) { return e.key != run->key; });
    if (end - run > 1) std::sort(run, end, [](const auto& a, const auto& b) { return keyLess(a.r, b.r); });
    run = end;
  }
  users.clear();
  for (const auto& e : all) append(e.r);
  sorted = true;
}

// Places r, which is not in users, where a full sort under ranks would put it.
void List::sortInsert(Record* r) {
  r->rank = rankOf(r);
  if (sorted) {
    insertAt(lowerBound(r), r);
  } else {
    append(r);
    fullSort();
  }
}

void List::sortAll() {
  refreshRanks();
  if (!sorted) fullSort();
}

// Swaps the record in slot for fresh (same member, new contents) and frees
// the old one. With resort the member moves to its sorted place; otherwise
// it keeps its position.
void List::replace(std::size_t slot, RecordPtr fresh, bool resort) {
  RecordPtr old(index.At(slot), RecordDelete{this});
  Record* raw = fresh.get();
  Pos p = locate(old.get());
  if (resort) {
    eraseAt(p);
    refreshRanks();
    sortInsert(raw);
  } else {
    raw->rank = rankOf(raw);
    users[p.block][p.at] = raw;
    if (sorted && !inOrderAt(p)) sorted = false;
  }
  if (old->unusual) untrackUnusual(old.get());
  if (raw->unusual) trackUnusual(raw);
  if (raw->hash == old->hash && raw->lower() == old->lower()) {
    index.Set(slot, fresh.release());
  } else {
    index.Erase(slot);
    index.Insert(raw, raw->hash);
    fresh.release();
  }
}

// --- operations -----------------------------------------------------------

bool List::insertPrepared(RecordPtr rec, std::shared_ptr<const isupport::Ranks> prep, std::string_view tokenModes,
                          std::string_view tokenPrefixes, bool fromToken) {
  if (rec->field(Nick).empty()) return false;
  std::unique_lock l(mutex);
  return insertLocked(std::move(rec), prep, tokenModes, tokenPrefixes, fromToken);
}

bool List::insertLocked(RecordPtr rec, const std::shared_ptr<const isupport::Ranks>& prep, std::string_view tokenModes,
                        std::string_view tokenPrefixes, bool fromToken) {
  if (rec->field(Nick).empty()) return false;
  std::size_t slot = index.Find(rec->lower(), rec->hash);
  if (slot != Index::npos) {
    // A NAMES token for a member we have: take its modes as given, in place.
    const Record* have = index.At(slot);
    if (fromToken && have->field(Nick) == rec->field(Nick)) {
      Fields f = have->fields();
      f[Modes] = tokenModes;
      f[Prefixes] = tokenPrefixes;
      replace(slot, Record::Make(*this, f, have->unusual, have->hash), false);
    }
    return false;
  }
  Record* raw = rec.get();
  index.Insert(raw, raw->hash);
  rec.release();
  if (raw->unusual) trackUnusual(raw);
  if (autosort) {
    // The snapshot taken for the preparation is the current one unless the
    // store changed since; only then ask the store again.
    if (prep != ranks) refreshRanks();
    sortInsert(raw);
  } else {
    raw->rank = rankOf(raw);
    if (sorted && !users.empty() && !keyLess(users.back().back(), raw)) sorted = false;
    append(raw);
  }
  return true;
}

bool List::Insert(const list::User& user) {
  auto prep = isupport.Ranks();
  std::string modes, prefixes;
  prepareModes(user.Modes, user.Prefixes, *prep, modes, prefixes);
  RecordPtr rec = Record::MakeKeyed(
      *this, Fields{{std::string_view{}, user.Nick, user.User, user.Host, user.Account, user.Away, modes, prefixes}});
  return insertPrepared(std::move(rec), std::move(prep), {}, {}, false);
}

bool List::InsertFromNamesToken(std::string_view namestoken) {
  return insertToken(namestoken, isupport.Ranks(), false);
}

std::size_t List::InsertFromNamesTokens(std::string_view names) {
  const auto prep = isupport.Ranks();
  std::unique_lock l(mutex);
  std::size_t added = 0;
  while (!names.empty()) {
    const std::size_t sp = names.find(' ');
    const std::string_view token = names.substr(0, sp);
    if (!token.empty() && insertToken(token, prep, true)) ++added;
    if (sp == std::string_view::npos) break;
    names.remove_prefix(sp + 1);
  }
  return added;
}

bool List::insertToken(std::string_view namestoken, const std::shared_ptr<const isupport::Ranks>& prep, bool locked) {
  // The token's modes in its own order; its prefixes are the token's head.
  std::string tokenModes;
  std::string_view rest = namestoken;
  while (!rest.empty()) {
    auto first = firstChar(rest);
    char32_t mode = prep->Mode(first.c);
    if (mode == 0) break;
    AppendUTF8(tokenModes, mode);
    rest.remove_prefix(first.size);
  }
  std::string_view tokenPrefixes = namestoken.substr(0, namestoken.size() - rest.size());
  auto bang = rest.find('!');
  std::string_view nick = rest.substr(0, bang), userName, host;
  if (bang != std::string_view::npos) {
    std::string_view userhost = rest.substr(bang + 1);
    auto at = userhost.find('@');
    if (userhost.find('!') == std::string_view::npos && at != std::string_view::npos &&
        userhost.find('@', at + 1) == std::string_view::npos) {
      userName = userhost.substr(0, at);
      host = userhost.substr(at + 1);
    }
  }
  std::string modes, prefixes;
  prepareModes(tokenModes, tokenPrefixes, *prep, modes, prefixes);
  RecordPtr rec = Record::MakeKeyed(*this, Fields{{std::string_view{}, nick, userName, host, {}, {}, modes, prefixes}});
  if (locked) return insertLocked(std::move(rec), prep, tokenModes, tokenPrefixes, true);
  return insertPrepared(std::move(rec), prep, tokenModes, tokenPrefixes, true);
}

bool List::changeMode(std::string_view nick, char32_t mode, bool add) {
  if (!isupport.IsPermissionMode(mode)) return false;
  Key lower(nick, Key::Lowered);
  std::unique_lock l(mutex);
  std::size_t slot = findSlot(lower.view);
  if (slot == Index::npos) return false;
  const Record* have = index.At(slot);
  Fields f = have->fields();
  std::string encoded;
  AppendUTF8(encoded, mode);
  auto where = f[Modes].find(encoded);
  if (add == (where != std::string_view::npos)) return true;

  char32_t highest = DecodeFirst(f[Modes]).c;
  auto current = isupport.Ranks();
  std::string modes, prefixes;
  if (add) {
    std::u32string m = DecodeUTF8(f[Modes]);
    m.push_back(mode);
    std::u32string sortedModes = current->SortModes(m);
    modes = EncodeUTF8(sortedModes);
    prefixes = EncodeUTF8(current->Prefixes(sortedModes));
  } else {
    modes = f[Modes];
    modes.erase(where, encoded.size());
    prefixes = f[Prefixes];
    if (char32_t p = current->Prefix(mode)) {
      std::string ep;
      AppendUTF8(ep, p);
      auto pw = prefixes.find(ep);
      if (pw != std::string::npos) prefixes.erase(pw, ep.size());
    }
  }
  f[Modes] = modes;
  f[Prefixes] = prefixes;
  bool resort = autosort && DecodeFirst(modes).c != highest;
  replace(slot, Record::Make(*this, f, have->unusual, have->hash), resort);
  return true;
}

bool List::AddMode(std::string_view nick, char32_t mode) { return changeMode(nick, mode, true); }

bool List::RemoveMode(std::string_view nick, char32_t mode) { return changeMode(nick, mode, false); }

bool List::Rename(std::string_view from, std::string_view to) {
  Key lowerFrom(from, Key::Lowered);
  Key lowerTo(to, Key::Lowered);
  std::string foldTo = isASCII(to) ? std::string() : ircutil::CaseFold(to);
  bool unusualNick = !isASCII(to) && foldTo != lowerTo.view;
  std::uint32_t hashTo = Index::HashOf(lowerTo.view);
  std::unique_lock l(mutex);
  std::size_t slot = findSlot(lowerFrom.view);
  if (slot == Index::npos) return false;
  if (from == to) return true;
  std::size_t taken = index.Find(lowerTo.view, hashTo);
  // The member itself holding the key is a change of letter case, which applies.
  if (taken != Index::npos && taken != slot) return false;
  if (to.empty()) return false;
  Fields f = index.At(slot)->fields();
  f[Lower] = lowerTo.view;
  f[Nick] = to;
  f[Fold] = unusualNick ? std::string_view(foldTo) : std::string_view();
  replace(slot, Record::Make(*this, f, unusualNick, hashTo), autosort);
  return true;
}

bool List::Remove(std::string_view nick) {
  Key lower(nick, Key::Lowered);
  std::unique_lock l(mutex);
  std::size_t slot = findSlot(lower.view);
  if (slot == Index::npos) return false;
  RecordPtr r(index.At(slot), RecordDelete{this});
  eraseAt(locate(r.get()));
  if (r->unusual) untrackUnusual(r.get());
  index.Erase(slot);
  return true;
}

std::optional<list::User> List::User(std::string_view nick) const {
  Key lower(nick, Key::Lowered);
  std::shared_lock l(mutex);
  std::size_t slot = findSlot(lower.view);
  if (slot == Index::npos) return std::nullopt;
  return index.At(slot)->ToUser();
}

bool List::Has(std::string_view nick) const {
  Key lower(nick, Key::Lowered);
  std::shared_lock l(mutex);
  return findSlot(lower.view) != Index::npos;
}

std::optional<std::string> List::PrefixedNick(std::string_view nick) const {
  Key lower(nick, Key::Lowered);
  std::shared_lock l(mutex);
  std::size_t slot = findSlot(lower.view);
  if (slot == Index::npos) return std::nullopt;
  std::string out;
  index.At(slot)->prefixedNick(out);
  return out;
}

std::vector<list::User> List::Users() const {
  std::shared_lock l(mutex);
  std::vector<list::User> out;
  out.reserve(index.Size());
  forEach([&](const Record* r) { out.push_back(r->ToUser()); });
  return out;
}

// The member Patch updates: of those whose case-folded nick is fold, the
// first in display order. slot is where the index holds fold, if anywhere;
// that member matches unless its own nick folds otherwise.
const List::Record* List::foldMatch(std::string_view fold, std::size_t slot) const {
  const Record* plain = slot != Index::npos && !index.At(slot)->unusual ? index.At(slot) : nullptr;
  if (unusual.empty()) return plain;
  auto [b, e] = unusual.equal_range(fold);
  if (b == e) return plain;
  const Record* best = plain ? plain : b->second;
  bool several = plain || std::next(b) != e;
  if (!several) return best;
  if (!sorted) {
    // Display order is not key order: the first match on a walk.
    const Record* first = nullptr;
    forEach([&](const Record* r) {
      if (!first && (r == plain || (r->unusual && r->field(Fold) == fold))) first = r;
    });
    return first;
  }
  for (auto it = b; it != e; ++it) best = firstInOrder(best, it->second);
  return best;
}

// Of two members of a sorted list, the one shown first.
const List::Record* List::firstInOrder(const Record* a, const Record* b) const { return keyLess(b, a) ? b : a; }

// Applies patch to target; false when that changes nothing, which then
// allocates nothing.
bool List::applyPatch(const Record* target, const FieldPatch& patch) {
  const Fields have = target->fields();
  Fields f = have;
  if (!patch.Account.empty() || patch.ClearAccount) f[Account] = patch.Account;
  if (!patch.Away.empty() || patch.ClearAway) f[Away] = patch.Away;
  if (!patch.User.empty()) f[UserName] = patch.User;
  if (!patch.Host.empty()) f[Host] = patch.Host;
  // Messages carry the sender's account tag every time; most change nothing.
  if (f == have) return false;
  replace(index.Find(target->lower(), target->hash), Record::Make(*this, f, target->unusual, target->hash), false);
  return true;
}

bool List::Patch(std::string_view nick, const UserPatch& patch) {
  Key fold(nick, Key::Folded);
  std::unique_lock l(mutex);
  const Record* target = foldMatch(fold.view, findSlot(fold.view));
  if (!target) return false;
  applyPatch(target, {.User = patch.User,
                      .Host = patch.Host,
                      .Account = patch.Account,
                      .ClearAccount = patch.ClearAccount,
                      .Away = patch.Away,
                      .ClearAway = patch.ClearAway});
  return true;
}

bool List::MessageFrom(std::string_view nick, std::string_view account, std::string& prefixedNick) {
  Key lower(nick, Key::Lowered);
  // An ASCII nick folds as it lower-cases: one lookup serves both.
  std::optional<Key> folded;
  if (!account.empty() && !isASCII(nick)) folded.emplace(nick, Key::Folded);
  std::string_view fold = folded ? folded->view : lower.view;
  bool member = false;
  {
    std::shared_lock l(mutex);
    std::size_t slot = findSlot(lower.view);
    member = slot != Index::npos;
    if (member) index.At(slot)->prefixedNick(prefixedNick);
    if (account.empty()) return member;
    const Record* target = foldMatch(fold, folded ? findSlot(fold) : slot);
    if (!target || target->field(Account) == account) return member;
  }
  // A new account: the list may have changed while unlocked, so look again.
  std::unique_lock l(mutex);
  if (const Record* target = foldMatch(fold, findSlot(fold))) applyPatch(target, {.Account = account});
  return member;
}

void List::SetAutoSort(bool on) {
  std::unique_lock l(mutex);
  // A NAMES reply turns sorting off once per line; sorting every time would
  // make a reply of n members cost n/line-size full sorts. While sorting is
  // off the order only has to be right again when it is turned back on.
  if (!on && !autosort) return;
  autosort = on;
  sortAll();
}

void List::Clear() {
  std::unique_lock l(mutex);
  destroyAll();
  sorted = true;
}

std::size_t List::Size() const {
  std::shared_lock l(mutex);
  return index.Size();
}

}  // namespace irc::list
