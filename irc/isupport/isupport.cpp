#include "irc/isupport/isupport.hpp"

#include <algorithm>
#include <mutex>

#include "irc/ircutil/casemap.hpp"

namespace irc::isupport {

namespace {

bool containsChar(std::string_view text, char32_t c) {
  std::string enc;
  ircutil::AppendUTF8(enc, c);
  return text.find(enc) != std::string_view::npos;
}

}  // namespace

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

Ranks::Ranks(std::u32string modeOrder, std::u32string prefixOrder,
             std::shared_ptr<const PrefixMapType> prefixMap)
    : modeOrder(std::move(modeOrder)), prefixOrder(std::move(prefixOrder)), prefixMap(std::move(prefixMap)) {}

std::uint32_t Ranks::Rank(char32_t mode) const {
  if (mode == 0) return NoMode;
  auto i = modeOrder.find(mode);
  return i == std::u32string::npos ? Unranked : static_cast<std::uint32_t>(i);
}

char32_t Ranks::Mode(char32_t prefix) const {
  if (!prefixMap) return 0;
  auto it = prefixMap->find(prefix);
  return it == prefixMap->end() ? 0 : it->second;
}

char32_t Ranks::Prefix(char32_t mode) const {
  if (!prefixMap || mode == 0) return 0;
  for (const auto& [prefix, m] : *prefixMap) {
    if (m == mode) return prefix;
  }
  return 0;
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

namespace {

// The characters of `chars` in the order of `order`, repeats kept, unknown
// characters dropped. A character repeated in `order` counts once.
std::u32string sortBy(const std::u32string& order, std::u32string_view chars) {
  std::u32string out;
  out.reserve(chars.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    char32_t r = order[i];
    if (order.find(r) != i) continue;
    for (char32_t c : chars) {
      if (c == r) out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::u32string Ranks::SortModes(std::u32string_view modes) const { return sortBy(modeOrder, modes); }

std::u32string Ranks::SortPrefixes(std::u32string_view prefixes) const { return sortBy(prefixOrder, prefixes); }

ISupport::ISupport() : ranks(std::make_shared<const isupport::Ranks>()) {}

void ISupport::Set(std::string_view key, std::string_view value) {
  std::string k = ircutil::ToUpper(key);
  std::unique_lock l(lock);
  if (!state.Raw) state.Raw.emplace();
  state.Raw->insert_or_assign(k, std::string(value));

  if (k == "PREFIX") {
    std::u32string v = ircutil::DecodeUTF8(value);
    if (v.empty()) return;
    std::u32string_view rest(v);
    rest.remove_prefix(1);  // the "(", unchecked
    auto close = rest.find(U')');
    if (close == std::u32string_view::npos) return;
    std::u32string_view modes = rest.substr(0, close);
    std::u32string_view prefixes = rest.substr(close + 1);
    if (prefixes.size() < modes.size()) return;
    auto map = std::make_shared<PrefixMapType>();
    for (std::size_t i = 0; i < modes.size(); ++i) (*map)[prefixes[i]] = modes[i];
    state.ModeOrder = std::u32string(modes);
    state.PrefixOrder = std::u32string(prefixes);
    state.PrefixMap = map;
    ranks = std::make_shared<const isupport::Ranks>(state.ModeOrder, state.PrefixOrder, state.PrefixMap);
  } else if (k == "CHANMODES") {
    auto groups = std::make_shared<ChannelModesType>();
    std::string_view rest = value;
    for (;;) {
      auto comma = rest.find(',');
      groups->emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    state.ChannelModes = groups;
  }
}

void ISupport::Reset() {
  std::unique_lock l(lock);
  state.PrefixMap.reset();
  state.ChannelModes.reset();
  state.ModeOrder.clear();
  state.PrefixOrder.clear();
  if (state.Raw) state.Raw->clear();
  ranks = std::make_shared<const isupport::Ranks>();
}

State ISupport::State() const {
  std::shared_lock l(lock);
  return state.Copy();
}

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
  std::u32string out;
  out.reserve(modes.size());
  for (char32_t m : modes) {
    if (char32_t p = Prefix(m)) out.push_back(p);
  }
  return out;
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
