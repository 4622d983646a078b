// ISupport::Set with parameters from the input, each followed by every query.
// The input is a list of lines, each "KEY=VALUE" or "KEY" as in a 005 reply;
// a line "!" resets the store. The queries are asked for every character of
// the input (up to a bound) and a few usual ones.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "irc/ircutil/casemap.hpp"
#include "irc/isupport/isupport.hpp"
#include "irc/json/writer.hpp"
#include "tests/json_check.hpp"

namespace {

using irc::isupport::ISupport;

// Aborting makes libFuzzer report a crash and keep the input that caused it, and the message tells
// which rule broke. Unlike assert, this still works when NDEBUG is defined.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "isupport_fuzz: %s\n", what);
    std::abort();
  }
}

// The ranking answers worked out the plain way from the store's contents:
// first places in the orders, and the prefix map walked in full.
std::u32string sortByOrder(const std::u32string& order, const std::u32string& chars) {
  std::u32string out;
  for (std::size_t i = 0; i < order.size(); ++i) {
    // A character repeated in the order counts only at its first place. For the order "oov" the
    // second o is skipped, as it would otherwise emit every o of chars twice.
    if (order.find(order[i]) != i) continue;
    // Repeats in chars are kept and characters without a place in the order are dropped: order
    // "ov" with chars "vobo" gives "oov".
    for (char32_t c : chars) {
      if (c == order[i]) out.push_back(c);
    }
  }
  return out;
}

// st must be a snapshot of is with no Set or Reset since, because the ranking is fetched here and
// compared with that state.
void compareWithReference(const ISupport& is, const irc::isupport::State& st, const std::u32string& chars) {
  auto ranks = is.Ranks();
  // NUL is tested before the position, since ModeOrder may hold a NUL and it must still rank as
  // NoMode.
  for (char32_t a : chars) {
    auto at = st.ModeOrder.find(a);
    std::uint32_t rank = a == 0                       ? irc::isupport::Ranks::NoMode
                         : at == std::u32string::npos ? irc::isupport::Ranks::Unranked
                                                      : static_cast<std::uint32_t>(at);
    require(ranks->Rank(a) == rank, "Rank is not the first place in ModeOrder");
    char32_t mode = 0, prefix = 0;
    if (st.PrefixMap) {
      if (auto it = st.PrefixMap->find(a); it != st.PrefixMap->end()) mode = it->second;
      // Several prefixes can map to one mode, so the walk stops at the first in the map's order.
      // NUL is left out, so a prefix mapped to mode 0 is never expected as an answer.
      for (const auto& [p, m] : *st.PrefixMap) {
        if (a != 0 && m == a) {
          prefix = p;
          break;
        }
      }
    }
    require(ranks->Mode(a) == mode, "Mode disagrees with the prefix map");
    require(ranks->Prefix(a) == prefix, "Prefix is not the lowest prefix of the mode");
    require(ranks->IsPrefix(a) == (st.PrefixOrder.find(a) != std::u32string::npos), "IsPrefix disagrees");
  }
  require(ranks->SortModes(chars) == sortByOrder(st.ModeOrder, chars), "SortModes disagrees with ModeOrder");
  require(ranks->SortPrefixes(chars) == sortByOrder(st.PrefixOrder, chars), "SortPrefixes disagrees");
}

// Checks the queries against each other and against one snapshot, so the store must not change
// during the call. The work grows with the square of chars, which the caller therefore keeps
// short.
void queryAll(const ISupport& is, const std::u32string& chars) {
  irc::isupport::State st = is.State();
  const std::u32string& order = st.ModeOrder;

  static irc::testing::JsonChecker checker;
  std::string json;
  irc::json::Writer w(json);
  st.WriteJSON(w);
  if (!checker.Check(json)) {
    std::fprintf(stderr, "%s\n%s\n", checker.Error().c_str(), json.c_str());
    require(false, "invalid JSON");
  }

  for (char32_t a : chars) {
    require(!is.IsModeHigher(a, a), "a mode outranks itself");
    require(!is.IsModeHigher(0, a), "no mode outranks a mode");
    require(is.IsPermissionMode(a) == (a != 0 && order.find(a) != std::u32string::npos),
            "IsPermissionMode disagrees with ModeOrder");
    if (is.IsPermissionMode(a))
      require(is.ModeTakesArgument(a, true) && is.ModeTakesArgument(a, false), "a permission mode without argument");
    // A mode may need its argument only when it is set, as a channel limit does, but never only
    // when it is removed.
    if (is.ModeTakesArgument(a, false)) require(is.ModeTakesArgument(a, true), "an argument only on removal");
    (void)is.Mode(a);
    (void)is.Prefix(a);
    for (char32_t b : chars) {
      require(!(is.IsModeHigher(a, b) && is.IsModeHigher(b, a)), "two modes outrank each other");
      // Three fixed values for the third mode keep the transitivity test cheap: 16 characters give
      // 16 * 16 * 3 = 768 combinations, not 4096.
      for (char32_t c : {char32_t{0}, char32_t{'o'}, char32_t{'v'}}) {
        if (is.IsModeHigher(a, b) && is.IsModeHigher(b, c)) require(is.IsModeHigher(a, c), "ranking not transitive");
      }
    }
    std::string one;
    irc::ircutil::AppendUTF8(one, a);
    // Below 0x80 the character is a single byte, so it can be looked up in CHANTYPES directly. A
    // longer one is only passed in to see that the call survives it.
    if (a < 0x80) {
      // Without a stored CHANTYPES the expected answer is false for every character; no default
      // set is assumed. The pointer and the key are tested first because at() throws on a missing
      // key.
      require(is.IsChannel(one + "chan") == (st.Raw && st.Raw->count("CHANTYPES") &&
                                             st.Raw->at("CHANTYPES").find(static_cast<char>(a)) != std::string::npos),
              "IsChannel disagrees with CHANTYPES");
    } else {
      (void)is.IsChannel(one + "chan");
    }
  }
  require(!is.IsChannel(""), "the empty name is a channel");

  std::u32string sorted = is.SortModes(chars);
  for (char32_t m : sorted) require(order.find(m) != std::u32string::npos, "SortModes kept an unranked mode");
  // A NUL in PREFIX's mode list is kept in ModeOrder but ranks as no mode at
  // all, so it is left out of the order check.
  for (std::size_t k = 0; k + 1 < sorted.size(); ++k) {
    if (sorted[k] != 0 && sorted[k + 1] != 0)
      require(!is.IsModeHigher(sorted[k + 1], sorted[k]), "SortModes out of rank order");
  }
  // With the loop over sorted above, this shows that SortModes keeps the ranked modes and nothing
  // else. How often a repeated mode comes back is left to compareWithReference.
  for (char32_t m : chars) {
    if (order.find(m) != std::u32string::npos)
      require(sorted.find(m) != std::u32string::npos, "SortModes dropped a ranked mode");
  }
  std::u32string prefixes = is.SortPrefixes(chars);
  for (char32_t p : prefixes) require(st.PrefixOrder.find(p) != std::u32string::npos, "SortPrefixes kept a stranger");
  (void)is.Prefixes(sorted);
  // The overloads that take UTF-8 are only run, with their results dropped; the checks on values
  // use the char32_t forms.
  std::string utf8 = irc::ircutil::EncodeUTF8(chars);
  (void)is.SortModes(std::string_view(utf8));
  (void)is.SortPrefixes(std::string_view(utf8));
  (void)is.Prefixes(std::string_view(utf8));

  auto ranks = is.Ranks();
  require(ranks != nullptr, "no ranking");
  compareWithReference(is, st, chars);
  // Every ordered pair is tried, including equal ones and those with NUL, so the ranking object
  // and the store must agree on ties and on no mode as well.
  for (char32_t a : chars) {
    for (char32_t b : chars)
      require(ranks->IsModeHigher(a, b) == is.IsModeHigher(a, b), "Ranks disagrees with the store");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // A braced list is used because a string literal passed as a pointer would end at the leading
  // NUL and leave the set empty.
  std::u32string chars = {0, 'o', 'v', '@', '+', '#', 'b', 'k', 'l'};
  for (char32_t c : irc::ircutil::DecodeUTF8(input)) {
    // The nine fixed characters leave room for seven distinct ones from the input.
    if (chars.size() >= 16) break;
    if (chars.find(c) == std::u32string::npos) chars += c;
  }

  ISupport is;
  // The store must also answer consistently before its first Set.
  queryAll(is, chars);
  std::size_t lines = 0;
  // The bound is <= so that the empty line after a final line feed is handled too: for "A=1\n" the
  // second round starts at 4, equal to the size, and sees an empty line. At most 32 lines are
  // used.
  for (std::size_t start = 0; start <= input.size() && lines < 32; ++lines) {
    std::size_t nl = input.find('\n', start);
    std::string_view line = input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? input.size() + 1 : nl + 1;

    if (line == "!") {
      is.Reset();
      auto st = is.State();
      // After a reset Raw still points to a map, now empty, while the prefix map and the channel
      // modes are absent altogether.
      require(st.Raw && st.Raw->empty() && !st.PrefixMap && !st.ChannelModes && st.ModeOrder.empty(),
              "Reset left something behind");
    } else {
      std::size_t eq = line.find('=');
      // The line is split at its first '=', so "A=B=C" has the key A and the value "B=C". Without
      // one, eq is npos and the key is the whole line.
      std::string_view key = line.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : line.substr(eq + 1);
      irc::isupport::State before = is.State();
      // The map itself is copied. Raw is reached through a pointer, so comparing it with a second
      // pointer to the same map would not notice a change.
      auto beforeRaw = *before.Raw;
      is.Set(key, value);
      require(*before.Raw == beforeRaw, "a snapshot changed after Set");
      auto st = is.State();
      // Keys are stored upper-cased, so "prefix" and "PREFIX" name one entry, while the value must
      // be kept byte for byte.
      auto it = st.Raw->find(irc::ircutil::ToUpper(key));
      require(it != st.Raw->end() && it->second == value, "Set did not store the raw value");
    }
    queryAll(is, chars);
  }
  return 0;
}
