/*
 * Keeps what a server announces about itself as key and value pairs, and derives from PREFIX and
 * CHANMODES the tables that answer questions on modes, prefixes and channel names. ISupport::Set
 * stores each pair under a lock and, for a well-formed PREFIX, swaps in an immutable Ranks, which
 * networks with the same PREFIX share through a process-wide cache. Readers take the lock shared
 * and pass the question to the current Ranks, or take a snapshot with State or Ranks and work on
 * it unlocked.
 */
#include "irc/isupport/isupport.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "irc/ircutil/casemap.hpp"

namespace irc::isupport {

namespace {

// Searches for the encoded bytes of c, so a character outside ASCII matches only as a whole
// sequence.
bool containsChar(std::string_view text, char32_t c) {
  std::string enc;
  ircutil::AppendUTF8(enc, c);
  return text.find(enc) != std::string_view::npos;
}

}  // namespace

// Raw is copied in full, and the copy has one, if empty, even when the source has none. PrefixMap
// and ChannelModes are only shared, which is sound because Set puts new objects in their place and
// doesn't edit the old ones.
State State::Copy() const {
  State s;
  s.Raw.emplace();
  if (Raw) *s.Raw = *Raw;
  s.PrefixMap = PrefixMap;
  s.ModeOrder = ModeOrder;
  s.PrefixOrder = PrefixOrder;
  s.ChannelModes = ChannelModes;
  return s;
}

void State::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("raw");
  if (Raw) {
    w.BeginObject();
    for (const auto& [k, v] : *Raw) w.Field(k, v);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("prefixMap");
  if (PrefixMap) {
    // Keys are decimal code points, ordered as texts ("126" before "43").
    std::vector<std::pair<std::string, char32_t>> entries;
    entries.reserve(PrefixMap->size());
    for (const auto& [prefix, mode] : *PrefixMap) entries.emplace_back(std::to_string(prefix), mode);
    std::sort(entries.begin(), entries.end());
    w.BeginObject();
    for (const auto& [k, mode] : entries) {
      w.Key(k);
      w.Uint(mode);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.Field("modeOrder", ircutil::EncodeUTF8(ModeOrder));
  w.Field("prefixOrder", ircutil::EncodeUTF8(PrefixOrder));
  w.Key("channelModes");
  if (ChannelModes) {
    w.BeginArray();
    for (const auto& g : *ChannelModes) w.String(g);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

namespace {

// A map from code points to small values, 0 meaning absent: a table for
// ASCII, a hash for the rest.
template <typename V>
class CharMap {
 public:
  V Get(char32_t c) const {
    if (c < ascii.size()) return ascii[c];
    if (other.empty()) return 0;
    auto it = other.find(c);
    return it == other.end() ? 0 : it->second;
  }
  // Keeps an earlier value.
  void Add(char32_t c, V v) {
    if (c < ascii.size()) {
      if (ascii[c] == 0) ascii[c] = v;
    } else {
      // emplace does nothing when c is already there, which matches the test for 0 in the ASCII
      // branch.
      other.emplace(c, v);
    }
  }

 private:
  std::array<V, 128> ascii{};
  std::unordered_map<char32_t, V> other;
};

}  // namespace

// The tables behind a ranking, filled once by the Ranks constructor and only read afterwards, so
// threads can use them without a lock. Places start at 1 because CharMap reads 0 as absent.
struct Ranks::Lookup {
  // Place in the order plus one.
  CharMap<std::uint32_t> modeRank, prefixRank;
  CharMap<char32_t> modeOf;
  // The prefix plus one, since a NUL prefix is a prefix too.
  CharMap<char32_t> prefixOf;

  // The known characters of chars ordered by place (repeats kept, so the
  // sort is stable), unknown ones dropped.
  static std::u32string Sort(const CharMap<std::uint32_t>& place, std::u32string_view chars) {
    using Placed = std::pair<std::uint32_t, char32_t>;
    std::u32string out;
    if (chars.size() <= 16) {
      // A member's few modes: sorted by insertion on the stack, which is
      // stable, with no allocation but the result's.
      std::array<Placed, 16> known;
      std::size_t n = 0;
      for (char32_t c : chars) {
        const std::uint32_t p = place.Get(c);
        if (!p) continue;
        std::size_t j = n++;
        // Moves only entries with a strictly greater place, so repeats keep their order. With the
        // order "ov", sorting "vo" puts v (2) first, then o (1) shifts it right, giving "ov".
        for (; j > 0 && known[j - 1].first > p; --j) known[j] = known[j - 1];
        known[j] = {p, c};
      }
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) out.push_back(known[i].second);
      return out;
    }
    std::vector<Placed> known;
    known.reserve(chars.size());
    for (char32_t c : chars) {
      if (std::uint32_t p = place.Get(c)) known.emplace_back(p, c);
    }
    std::stable_sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.reserve(known.size());
    for (const auto& k : known) out.push_back(k.second);
    return out;
  }
};

namespace {

// Clients of one network see the same PREFIX, and a ranking is immutable:
// they share one (its lookup tables are kilobytes). Held weakly, so an
// unused ranking goes with its last client; never destroyed itself, so a
// client ending during the exit finds it.
std::shared_ptr<const Ranks> sharedRanks(const std::u32string& modes, const std::u32string& prefixes,
                                         std::shared_ptr<const PrefixMapType>& map) {
  // Either pointer can expire before the other, as a caller may hold on to just the ranking or
  // just the map. A cached entry is reused only when both are still alive.
  struct Shared {
    std::weak_ptr<const Ranks> ranks;
    std::weak_ptr<const PrefixMapType> map;  // the same for the same modes and prefixes
  };
  struct Cache {
    std::mutex mutex;
    std::map<std::pair<std::u32string, std::u32string>, Shared> known;
  };
  static Cache& cache = *new Cache;
  std::lock_guard lk(cache.mutex);
  auto& slot = cache.known[{modes, prefixes}];
  auto r = slot.ranks.lock();
  auto m = slot.map.lock();
  if (r && m) {
    // The caller's map is replaced by the shared one, so that its own equal copy can be freed.
    map = std::move(m);
    return r;
  }
  r = std::make_shared<const Ranks>(modes, prefixes, map);
  slot = {r, map};
  // Expired entries are swept only once more than 64 keys have piled up. The entry just written
  // survives because r still owns its ranking.
  if (cache.known.size() > 64) std::erase_if(cache.known, [](const auto& kv) { return kv.second.ranks.expired(); });
  return r;
}

}  // namespace

Ranks::Ranks(std::u32string modeOrder, std::u32string prefixOrder, std::shared_ptr<const PrefixMapType> prefixMap)
    : modeOrder(std::move(modeOrder)), prefixOrder(std::move(prefixOrder)) {
  auto l = std::make_shared<Lookup>();
  // The parameters of the same names were moved from in the initializer list, so this-> is needed
  // to reach the filled members.
  for (std::size_t i = 0; i < this->modeOrder.size(); ++i) {
    l->modeRank.Add(this->modeOrder[i], static_cast<std::uint32_t>(i + 1));
  }
  for (std::size_t i = 0; i < this->prefixOrder.size(); ++i) {
    l->prefixRank.Add(this->prefixOrder[i], static_cast<std::uint32_t>(i + 1));
  }
  if (prefixMap) {
    // In prefix order, so that a mode keeps its lowest prefix.
    for (const auto& [prefix, mode] : *prefixMap) {
      l->modeOf.Add(prefix, mode);
      // Mode 0 stands for no mode, so it gets no way back to a prefix.
      if (mode != 0) l->prefixOf.Add(mode, prefix + 1);
    }
  }
  lookup = std::move(l);
}

// Turns the stored place back into a zero-based rank, where lower means earlier in the PREFIX
// order: with "ov", o gives 0 and v gives 1. Mode 0 and modes missing from the order get the
// separate results NoMode and Unranked.
std::uint32_t Ranks::Rank(char32_t mode) const {
  if (mode == 0) return NoMode;
  std::uint32_t place = lookup ? lookup->modeRank.Get(mode) : 0;
  return place == 0 ? Unranked : place - 1;
}

bool Ranks::IsPermissionMode(char32_t flag) const { return flag != 0 && lookup && lookup->modeRank.Get(flag) != 0; }

bool Ranks::IsPrefix(char32_t c) const { return lookup && lookup->prefixRank.Get(c) != 0; }

char32_t Ranks::Mode(char32_t prefix) const { return lookup ? lookup->modeOf.Get(prefix) : 0; }

// Undoes the plus one of prefixOf. A return of 0 can therefore mean either no prefix or a NUL
// prefix.
char32_t Ranks::Prefix(char32_t mode) const {
  char32_t p = lookup && mode != 0 ? lookup->prefixOf.Get(mode) : 0;
  return p == 0 ? 0 : p - 1;
}

std::u32string Ranks::Prefixes(std::u32string_view modes) const {
  std::u32string out;
  out.reserve(modes.size());
  for (char32_t m : modes) {
    // A mode without a prefix yields nothing rather than a NUL.
    if (char32_t p = Prefix(m)) out.push_back(p);
  }
  return out;
}

std::u32string Ranks::SortModes(std::u32string_view modes) const {
  return lookup ? Lookup::Sort(lookup->modeRank, modes) : std::u32string();
}

std::u32string Ranks::SortPrefixes(std::u32string_view prefixes) const {
  return lookup ? Lookup::Sort(lookup->prefixRank, prefixes) : std::u32string();
}

// ranks is never null from here on, so the readers below dereference it without a check.
ISupport::ISupport() : ranks(std::make_shared<const isupport::Ranks>()) {}

// Keys are stored in upper case, so lookups must use that form. Returns false, leaving stored
// entries and rawBytes as they were, when a new key would exceed MaxKeys or the total would exceed
// MaxBytes. A PREFIX that can't be parsed still returns true: its text is kept in Raw, and the
// earlier ranking stays in force.
bool ISupport::Set(std::string_view key, std::string_view value) {
  std::string k = ircutil::ToUpper(key);
  std::unique_lock l(lock);
  if (!state.Raw) state.Raw.emplace();
  auto it = state.Raw->find(k);
  const bool fresh = it == state.Raw->end();
  // An existing entry's bytes are taken off before the new ones are added. Replacing a 4-byte
  // value by a 6-byte one under the same key thus raises the total by 2.
  const std::size_t before = fresh ? 0 : k.size() + it->second.size();
  const std::size_t bytes = rawBytes - before + k.size() + value.size();
  if ((fresh && state.Raw->size() >= MaxKeys) || bytes > MaxBytes) return false;
  rawBytes = bytes;
  if (fresh)
    state.Raw->emplace(k, std::string(value));
  else
    it->second.assign(value);

  if (k == "PREFIX") {
    std::u32string v = ircutil::DecodeUTF8(value);
    if (v.empty()) return true;
    std::u32string_view rest(v);
    rest.remove_prefix(1);  // the "(", unchecked
    auto close = rest.find(U')');
    if (close == std::u32string_view::npos) return true;
    std::u32string_view modes = rest.substr(0, close);
    std::u32string_view prefixes = rest.substr(close + 1);
    // Each mode needs a prefix at the same index. Surplus prefixes are accepted: they get a place
    // in the order but map to no mode.
    if (prefixes.size() < modes.size()) return true;
    auto made = std::make_shared<PrefixMapType>();
    // "(ov)@+" pairs @ with o and + with v. If a prefix is repeated, the later mode wins.
    for (std::size_t i = 0; i < modes.size(); ++i) (*made)[prefixes[i]] = modes[i];
    std::shared_ptr<const PrefixMapType> map = std::move(made);
    state.ModeOrder = std::u32string(modes);
    state.PrefixOrder = std::u32string(prefixes);
    // Takes the cache mutex while this object's lock is held, so code under the cache mutex must
    // never wait for an ISupport lock. map may come back pointing to the shared copy, which is why
    // PrefixMap is set afterwards.
    ranks = sharedRanks(state.ModeOrder, state.PrefixOrder, map);
    state.PrefixMap = std::move(map);
  } else if (k == "CHANMODES") {
    auto groups = std::make_shared<ChannelModesType>();
    std::string_view rest = value;
    // Empty groups are kept, since a group's index carries its meaning in ModeTakesArgument:
    // "b,,l" gives three groups, the second empty.
    for (;;) {
      auto comma = rest.find(',');
      groups->emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    state.ChannelModes = groups;
  }
  return true;
}

void ISupport::Reset() {
  std::unique_lock l(lock);
  state.PrefixMap.reset();
  state.ChannelModes.reset();
  state.ModeOrder.clear();
  state.PrefixOrder.clear();
  if (state.Raw) state.Raw->clear();
  rawBytes = 0;
  // The old ranking is replaced, not changed, so anyone who got it from Ranks() can go on using
  // it.
  ranks = std::make_shared<const isupport::Ranks>();
}

State ISupport::State() const {
  std::shared_lock l(lock);
  return state.Copy();
}

// The caller shares ownership, so the ranking outlives a later Set or Reset but doesn't follow
// their changes.
std::shared_ptr<const Ranks> ISupport::Ranks() const {
  std::shared_lock l(lock);
  return ranks;
}

char32_t ISupport::Mode(char32_t prefix) const {
  std::shared_lock l(lock);
  return ranks->Mode(prefix);
}

char32_t ISupport::Prefix(char32_t mode) const {
  std::shared_lock l(lock);
  return ranks->Prefix(mode);
}

std::u32string ISupport::Prefixes(std::u32string_view modes) const {
  std::shared_lock l(lock);
  return ranks->Prefixes(modes);
}

std::u32string ISupport::SortModes(std::u32string_view modes) const {
  std::shared_lock l(lock);
  return ranks->SortModes(modes);
}

std::u32string ISupport::SortPrefixes(std::u32string_view prefixes) const {
  std::shared_lock l(lock);
  return ranks->SortPrefixes(prefixes);
}

std::string ISupport::Prefixes(std::string_view modes) const {
  // Takes no lock itself, because the overload it calls does. The decoded temporary lives until
  // the end of the full expression, so the view into it stays valid during the call.
  return ircutil::EncodeUTF8(Prefixes(std::u32string_view(ircutil::DecodeUTF8(modes))));
}

std::string ISupport::SortModes(std::string_view modes) const {
  return ircutil::EncodeUTF8(SortModes(std::u32string_view(ircutil::DecodeUTF8(modes))));
}

std::string ISupport::SortPrefixes(std::string_view prefixes) const {
  return ircutil::EncodeUTF8(SortPrefixes(std::u32string_view(ircutil::DecodeUTF8(prefixes))));
}

bool ISupport::IsModeHigher(char32_t current, char32_t other) const {
  std::shared_lock l(lock);
  return ranks->IsModeHigher(current, other);
}

bool ISupport::IsPermissionMode(char32_t flag) const {
  std::shared_lock l(lock);
  return ranks->IsPermissionMode(flag);
}

// Modes from PREFIX always take an argument. Otherwise the CHANMODES group decides: the first two
// take one both ways, the third only when set, later ones never. With "b,k,l,imn", l gives true
// for plus and false for minus, and n gives false.
bool ISupport::ModeTakesArgument(char32_t flag, bool plus) const {
  std::shared_lock l(lock);
  if (ranks->IsPermissionMode(flag)) return true;
  if (!state.ChannelModes || flag == 0) return false;
  const auto& g = *state.ChannelModes;
  for (std::size_t i = 0; i < g.size() && i < 3; ++i) {
    if (i == 2 && !plus) break;
    if (containsChar(g[i], flag)) return true;
  }
  return false;
}

// Only the first character counts: with CHANTYPES "#&", "#chat" is a channel and "chat" is not.
// Until CHANTYPES has been stored, and again after Reset, every name gives false, as no default
// set is assumed.
bool ISupport::IsChannel(std::string_view targetName) const {
  if (targetName.empty()) return false;
  char32_t first = ircutil::DecodeFirst(targetName).c;
  std::shared_lock l(lock);
  if (!state.Raw) return false;
  auto it = state.Raw->find(std::string_view("CHANTYPES"));
  if (it == state.Raw->end()) return false;
  return containsChar(it->second, first);
}

}  // namespace irc::isupport
