// Splitting and unescaping a tag section as written, on a TagMap's first use.
#include "irc/tags.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "irc/wire/byte_scan.hpp"
#include "irc/wire/tag_access.hpp"

namespace irc {

namespace {

using Slots = std::vector<TagMap::value_type>;

// IRCv3 message-tags: "\:" is ";", "\s" a space, "\\" a backslash, "\r" and
// "\n" CR and LF. Any other escaped character, and a lone backslash at the
// end, stay as they are. Indexed by the byte after the backslash; 0 marks no
// escape.
constexpr std::array<char, 256> unescapeTags = [] {
  std::array<char, 256> t{};
  t['\\'] = '\\';
  t[':'] = ';';
  t['s'] = ' ';
  t['r'] = '\r';
  t['n'] = '\n';
  return t;
}();

// string::assign checks for overlapping arguments; the written form never
// overlaps the entries, and clear plus append is markedly cheaper.
void set(std::string& s, std::string_view v) {
  s.clear();
  s.append(v);
}

// Unescapes a tag value into out in one pass, left to right; the text that
// an escape produced is not scanned again.
void unescapeTag(std::string_view v, std::string& out) {
  std::size_t bs = v.find('\\');
  if (bs == std::string_view::npos) {
    set(out, v);
    return;
  }
  set(out, v.substr(0, bs));
  for (std::size_t i = bs; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      char r = unescapeTags[static_cast<unsigned char>(v[i + 1])];
      if (r != 0) {
        out += r;
        ++i;
        continue;
      }
    }
    out += c;
  }
}

struct RawTag {
  std::string_view key, value;
};

// The piece of section at its front up to the first ";", split at its first
// "="; section loses the piece and its ";". Whether there was a piece.
bool nextTag(std::string_view& section, RawTag& tag, bool& more) {
  const char* p = section.data();
  const std::size_t n = section.size();
  const auto* semi = static_cast<const char*>(std::memchr(p, ';', n));
  const std::size_t len = semi ? std::size_t(semi - p) : n;
  const auto* eq = static_cast<const char*>(std::memchr(p, '=', len));
  if (eq) {
    tag = {std::string_view(p, std::size_t(eq - p)), std::string_view(eq + 1, len - std::size_t(eq - p) - 1)};
  } else {
    tag = {std::string_view(p, len), {}};
  }
  more = semi != nullptr;
  section.remove_prefix(semi ? len + 1 : len);
  return true;
}

// Key order, with the first bytes compared before the library is asked.
bool keyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front()) return a.front() < b.front();
  return a < b;
}

// Appends an entry whose key sorts after every key present.
std::string& appendSorted(Slots& slots, std::size_t& used, std::string_view key) {
  if (slots.size() < used + 1) slots.resize(used + 1);
  TagMap::value_type& v = slots[used++];
  set(v.first, key);
  return v.second;
}

// Sorts by key, keeping the order of the line among equal keys, and keeps the
// last occurrence of each key: the entries of the section.
void parseSection(std::string_view section, Slots& slots, std::size_t& used) {
  used = 0;
  // A line has a handful of tags, often in order already: insertion sort.
  std::array<RawTag, 16> few;
  std::vector<RawTag> many;
  std::size_t n = 0;
  for (bool more = true; more;) {
    RawTag t;
    nextTag(section, t, more);
    if (n < few.size()) {
      std::size_t j = n;
      for (; j > 0 && keyLess(t.key, few[j - 1].key); --j) few[j] = few[j - 1];
      few[j] = t;
    } else {
      if (many.empty()) many.assign(few.begin(), few.end());
      many.push_back(t);
    }
    ++n;
  }
  RawTag* first = few.data();
  if (!many.empty()) {
    // Unusually many.
    std::stable_sort(many.begin(), many.end(), [](const RawTag& a, const RawTag& b) { return a.key < b.key; });
    first = many.data();
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && first[i + 1].key == first[i].key) continue;
    unescapeTag(first[i].value, appendSorted(slots, used, first[i].key));
  }
}

}  // namespace

bool TagMap::unread() const {
  for (;;) {
    const std::uint8_t s = state.load(std::memory_order_acquire);
    if (s != busy) return s == pending;
    state.wait(busy, std::memory_order_acquire);
  }
}

void TagMap::settleWritten() const {
  std::uint8_t expected = pending;
  if (state.compare_exchange_strong(expected, busy, std::memory_order_acquire)) {
    parseSection(raw, slots, used);
    state.store(settled, std::memory_order_release);
    state.notify_all();
    return;
  }
  // Another thread is settling it.
  for (std::uint8_t s; (s = state.load(std::memory_order_acquire)) != settled;)
    state.wait(s, std::memory_order_acquire);
}

namespace detail {

void TagAccess::SetWritten(TagMap& tags, std::string_view section) {
  set(tags.raw, section);
  tags.used = 0;
  tags.state.store(TagMap::pending, std::memory_order_release);
}

namespace {

// The value of key in the piece, if the piece is key's tag.
std::optional<std::string_view> valueIn(std::string_view piece, std::string_view key) {
  if (piece.size() < key.size() || (!key.empty() && piece[0] != key[0]) || piece.substr(0, key.size()) != key)
    return std::nullopt;
  if (piece.size() == key.size()) return std::string_view();
  if (piece[key.size()] != '=') return std::nullopt;
  return piece.substr(key.size() + 1);
}

}  // namespace

std::optional<std::string_view> TagAccess::Peek(const TagMap& tags, std::string_view key) {
  if (tags.state.load(std::memory_order_acquire) == TagMap::pending) {
    // The pieces between the ";"s, 64 bytes of the section at a time.
    const std::string_view section = tags.raw;
    std::optional<std::string_view> found;
    std::size_t start = 0;
    for (std::size_t base = 0; base < section.size(); base += 64) {
      std::uint64_t semis = ByteMask(section.data() + base, std::min<std::size_t>(64, section.size() - base), ';');
      for (; semis; semis &= semis - 1) {
        const std::size_t end = base + LowestBit(semis);
        if (auto v = valueIn(section.substr(start, end - start), key)) found = v;  // the last one counts
        start = end + 1;
      }
    }
    if (auto v = valueIn(section.substr(start), key)) found = v;
    if (!found || ByteFinder(*found, '\\').Next(0) == ByteFinder::npos) return found;
  }
  auto it = tags.find(key);
  if (it == tags.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace detail

}  // namespace irc
