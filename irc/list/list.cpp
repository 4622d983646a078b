#include "irc/list/list.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>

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

enum Field { Lower, Nick, UserName, Host, Account, Away, Modes, Prefixes, FieldCount };
using Fields = std::array<std::string_view, FieldCount>;

// A block splits in two when it grows past this many members.
constexpr std::size_t blockMax = 512;

}  // namespace

// One member in a single allocation: a small header followed by its texts,
// each stored once, back to back. The lower-cased nick is kept for the index
// key and for sorting without case-mapping on every comparison.
struct List::Record {
  // Rank of the highest mode under the list's ranks (smaller is higher).
  std::uint32_t rank = 0;
  // CaseFold(nick) != lower-cased nick.
  bool unusual = false;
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

  static RecordPtr Make(const Fields& f, bool unusual) {
    std::size_t total = 0;
    for (auto s : f) total += s.size();
    void* mem = ::operator new(sizeof(Record) + total);
    auto* r = new (mem) Record;
    r->unusual = unusual;
    char* out = reinterpret_cast<char*>(r + 1);
    std::uint32_t end = 0;
    for (int i = 0; i < FieldCount; ++i) {
      if (!f[i].empty()) std::memcpy(out + end, f[i].data(), f[i].size());
      end += static_cast<std::uint32_t>(f[i].size());
      r->ends[i] = end;
    }
    return RecordPtr(r);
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

  std::string prefixedNick() const {
    auto prefixes = field(Prefixes);
    auto nick = field(Nick);
    std::string out;
    out.reserve(4 + nick.size());
    out.append(prefixes.substr(0, DecodeFirst(prefixes).size));
    out.append(nick);
    return out;
  }
};

void List::RecordDelete::operator()(Record* r) const {
  r->~Record();
  ::operator delete(r);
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

}  // namespace

List::List(isupport::ISupport& isupport) : isupport(isupport), ranks(isupport.Ranks()) {
  index.reserve(64);
}

List::~List() = default;

std::unique_ptr<List> List::New(isupport::ISupport& isupport) { return std::make_unique<List>(isupport); }

list::Immutable List::Immutable() const { return list::Immutable(*this); }

std::uint32_t List::rankOf(const Record* r) const { return ranks->Rank(DecodeFirst(r->field(Modes)).c); }

template <typename F>
void List::forEach(F f) const {
  for (const auto& block : users) {
    for (Record* r : block) f(r);
  }
}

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
  if (users.empty() || users.back().size() >= blockMax) {
    users.emplace_back().reserve(blockMax + 1);
  }
  users.back().push_back(r);
}

// Whether the member at p sits between its neighbours in key order.
bool List::inOrderAt(Pos p) const {
  const Record* r = users[p.block][p.at];
  const Record* prev = nullptr;
  const Record* next = nullptr;
  if (p.at > 0) prev = users[p.block][p.at - 1];
  else if (p.block > 0) prev = users[p.block - 1].back();
  if (p.at + 1 < users[p.block].size()) next = users[p.block][p.at + 1];
  else if (p.block + 1 < users.size()) next = users[p.block + 1].front();
  return (!prev || keyLess(prev, r)) && (!next || keyLess(r, next));
}

void List::refreshRanks() {
  auto current = isupport.Ranks();
  if (current == ranks) return;
  ranks = std::move(current);
  forEach([&](Record* r) { r->rank = rankOf(r); });
  sorted = false;
}

void List::fullSort() {
  // The rank and the first eight key bytes sit beside each pointer, so most
  // comparisons need not reach the records themselves.
  struct Entry {
    std::uint32_t rank;
    std::uint64_t head;
    Record* r;
  };
  std::vector<Entry> all;
  all.reserve(index.size());
  forEach([&](Record* r) {
    std::string_view k = r->lower();
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      head = head << 8 | (i < k.size() ? static_cast<unsigned char>(k[i]) : 0u);
    }
    all.push_back({r->rank, head, r});
  });
  // Equal heads (a shared first eight bytes, or a key padded with zeros
  // against one holding zero bytes) fall back to the whole key.
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.head != b.head) return a.head < b.head;
    return a.r->lower() < b.r->lower();
  });
  users.clear();
  for (const Entry& e : all) append(e.r);
  sorted = true;
}

// Places r, which is not in users, where a full sort would put it.
void List::sortInsert(Record* r) {
  refreshRanks();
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

// Swaps the record at it for fresh (same member, new contents). With resort
// the member moves to its sorted place; otherwise it keeps its position.
void List::replace(Index::iterator it, RecordPtr fresh, bool resort) {
  Record* old = it->second.get();
  Record* raw = fresh.get();
  Pos p = locate(old);
  if (resort) {
    eraseAt(p);
    sortInsert(raw);
  } else {
    raw->rank = rankOf(raw);
    users[p.block][p.at] = raw;
    if (sorted && !inOrderAt(p)) sorted = false;
  }
  if (old->unusual) unusual.erase(old);
  if (raw->unusual) unusual.insert(raw);
  auto node = index.extract(it);
  node.key() = raw->lower();
  node.mapped() = std::move(fresh);
  index.insert(std::move(node));
}

// --- operations -----------------------------------------------------------

bool List::insertRecord(const list::User& user, const isupport::Ranks& prep, std::string_view tokenModes,
                        std::string_view tokenPrefixes, bool fromToken) {
  if (user.Nick.empty()) return false;
  std::string modes, prefixes;
  if (!user.Modes.empty()) {
    std::u32string sortedModes = prep.SortModes(DecodeUTF8(user.Modes));
    std::u32string given = DecodeUTF8(user.Prefixes);
    std::u32string pfx = given.size() < sortedModes.size() ? prep.Prefixes(sortedModes) : prep.SortPrefixes(given);
    modes = EncodeUTF8(sortedModes);
    if (!modes.empty()) prefixes = EncodeUTF8(pfx);
  }
  std::string lower = ircutil::ToLower(user.Nick);
  bool unusualNick = ircutil::CaseFold(user.Nick) != lower;

  std::unique_lock l(mutex);
  auto it = index.find(std::string_view(lower));
  if (it != index.end()) {
    // A NAMES token for a member we have: take its modes as given, in place.
    if (fromToken && it->second->field(Nick) == user.Nick) {
      Fields f = it->second->fields();
      f[Modes] = tokenModes;
      f[Prefixes] = tokenPrefixes;
      replace(it, Record::Make(f, it->second->unusual), false);
    }
    return false;
  }
  RecordPtr rec = Record::Make({lower, user.Nick, user.User, user.Host, user.Account, user.Away, modes, prefixes},
                               unusualNick);
  Record* raw = rec.get();
  index.emplace(raw->lower(), std::move(rec));
  if (raw->unusual) unusual.insert(raw);
  if (autosort) {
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
  return insertRecord(user, *prep, {}, {}, false);
}

bool List::InsertFromNamesToken(std::string_view namestoken) {
  auto prep = isupport.Ranks();
  list::User u;
  std::string_view rest = namestoken;
  while (!rest.empty()) {
    auto first = DecodeFirst(rest);
    char32_t mode = prep->Mode(first.c);
    if (mode == 0) break;
    u.Prefixes.append(rest.substr(0, first.size));
    AppendUTF8(u.Modes, mode);
    rest.remove_prefix(first.size);
  }
  auto bang = rest.find('!');
  u.Nick = rest.substr(0, bang);
  if (bang != std::string_view::npos) {
    std::string_view userhost = rest.substr(bang + 1);
    auto at = userhost.find('@');
    if (userhost.find('!') == std::string_view::npos && at != std::string_view::npos &&
        userhost.find('@', at + 1) == std::string_view::npos) {
      u.User = userhost.substr(0, at);
      u.Host = userhost.substr(at + 1);
    }
  }
  return insertRecord(u, *prep, u.Modes, u.Prefixes, true);
}

bool List::changeMode(std::string_view nick, char32_t mode, bool add) {
  if (!isupport.IsPermissionMode(mode)) return false;
  std::string lower = ircutil::ToLower(nick);
  std::unique_lock l(mutex);
  auto it = index.find(std::string_view(lower));
  if (it == index.end()) return false;
  Fields f = it->second->fields();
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
  replace(it, Record::Make(f, it->second->unusual), resort);
  return true;
}

bool List::AddMode(std::string_view nick, char32_t mode) { return changeMode(nick, mode, true); }

bool List::RemoveMode(std::string_view nick, char32_t mode) { return changeMode(nick, mode, false); }

bool List::Rename(std::string_view from, std::string_view to) {
  std::string lowerFrom = ircutil::ToLower(from);
  std::string lowerTo = ircutil::ToLower(to);
  bool unusualNick = ircutil::CaseFold(to) != lowerTo;
  std::unique_lock l(mutex);
  auto it = index.find(std::string_view(lowerFrom));
  if (it == index.end()) return false;
  if (from == to) return true;
  auto taken = index.find(std::string_view(lowerTo));
  // The member itself holding the key is a change of letter case, which applies.
  if (taken != index.end() && taken != it) return false;
  if (to.empty()) return false;
  Fields f = it->second->fields();
  f[Lower] = lowerTo;
  f[Nick] = to;
  replace(it, Record::Make(f, unusualNick), autosort);
  return true;
}

bool List::Remove(std::string_view nick) {
  std::string lower = ircutil::ToLower(nick);
  std::unique_lock l(mutex);
  auto it = index.find(std::string_view(lower));
  if (it == index.end()) return false;
  Record* r = it->second.get();
  eraseAt(locate(r));
  if (r->unusual) unusual.erase(r);
  index.erase(it);
  return true;
}

std::optional<list::User> List::User(std::string_view nick) const {
  std::string lower = ircutil::ToLower(nick);
  std::shared_lock l(mutex);
  auto it = index.find(std::string_view(lower));
  if (it == index.end()) return std::nullopt;
  return it->second->ToUser();
}

bool List::Has(std::string_view nick) const {
  std::string lower = ircutil::ToLower(nick);
  std::shared_lock l(mutex);
  return index.find(std::string_view(lower)) != index.end();
}

std::optional<std::string> List::PrefixedNick(std::string_view nick) const {
  std::string lower = ircutil::ToLower(nick);
  std::shared_lock l(mutex);
  auto it = index.find(std::string_view(lower));
  if (it == index.end()) return std::nullopt;
  return it->second->prefixedNick();
}

std::vector<list::User> List::Users() const {
  std::shared_lock l(mutex);
  std::vector<list::User> out;
  out.reserve(index.size());
  forEach([&](const Record* r) { out.push_back(r->ToUser()); });
  return out;
}

bool List::Patch(std::string_view nick, const UserPatch& patch) {
  std::string fold = ircutil::CaseFold(nick);
  std::unique_lock l(mutex);
  // A member matches when its case-folded nick equals fold. For all but the
  // unusual members the folded nick is the index key.
  std::vector<Index::iterator> matches;
  auto it = index.find(std::string_view(fold));
  if (it != index.end() && !it->second->unusual) matches.push_back(it);
  for (const Record* r : unusual) {
    if (ircutil::CaseFold(r->field(Nick)) == fold) matches.push_back(index.find(r->lower()));
  }
  if (matches.empty()) return false;
  auto target = matches.front();
  if (matches.size() > 1) {
    // The first in display order wins.
    bool found = false;
    forEach([&](const Record* r) {
      if (found) return;
      for (auto m : matches) {
        if (m->second.get() == r) {
          target = m;
          found = true;
          return;
        }
      }
    });
  }
  Fields f = target->second->fields();
  if (!patch.Account.empty() || patch.ClearAccount) f[Account] = patch.Account;
  if (!patch.Away.empty() || patch.ClearAway) f[Away] = patch.Away;
  if (!patch.User.empty()) f[UserName] = patch.User;
  if (!patch.Host.empty()) f[Host] = patch.Host;
  replace(target, Record::Make(f, target->second->unusual), false);
  return true;
}

void List::SetAutoSort(bool on) {
  std::unique_lock l(mutex);
  autosort = on;
  sortAll();
}

void List::Clear() {
  std::unique_lock l(mutex);
  users.clear();
  unusual.clear();
  index.clear();
  sorted = true;
}

std::size_t List::Size() const {
  std::shared_lock l(mutex);
  return index.size();
}

}  // namespace irc::list
