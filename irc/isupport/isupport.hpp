#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "irc/json/writer.hpp"

// The server's ISUPPORT parameters (numeric 005) and the channel and mode
// rules derived from them. Characters are Unicode code points.
namespace irc::isupport {

using PrefixMapType = std::map<char32_t, char32_t>;  // prefix character -> permission mode
using ChannelModesType = std::vector<std::string>;   // the CHANMODES groups, in order

// The store's contents; also its serialisable snapshot.
struct State {
  // Every parameter received, key upper-cased; missing until the first Set.
  std::optional<std::map<std::string, std::string, std::less<>>> Raw;
  // Prefix character -> permission mode; null until a PREFIX arrives. Never
  // edited in place, so snapshots share it.
  std::shared_ptr<const PrefixMapType> PrefixMap;
  // Permission modes, highest rank first ("ov" for PREFIX=(ov)@+).
  std::u32string ModeOrder;
  // Their prefixes in the same order ("@+").
  std::u32string PrefixOrder;
  // CHANMODES cut at every ","; null until CHANMODES arrives. Shared like PrefixMap.
  std::shared_ptr<const ChannelModesType> ChannelModes;

  // A new State with its own copy of Raw (present even when this one has
  // none) sharing the derived values.
  State Copy() const;
  // {"raw", "prefixMap", "modeOrder", "prefixOrder", "channelModes"}; missing
  // maps and lists as null, prefixMap keyed by the prefixes' decimal code points.
  void WriteJSON(json::Writer& w) const;
};

// An immutable view of the mode ranking of one PREFIX value. It answers the
// ranking questions without the store's lock, so that a user list can sort
// many members against one consistent ranking. Every single-character
// question takes constant time, however many modes PREFIX names.
class Ranks {
 public:
  // Rank of the lack of any mode: below everything.
  static constexpr std::uint32_t NoMode = UINT32_MAX;
  // Rank of every mode the ranking does not know: below all ranked modes,
  // above no mode.
  static constexpr std::uint32_t Unranked = UINT32_MAX - 1;

  // The ranking of no PREFIX: every mode unranked, no prefixes.
  Ranks() = default;
  // The ranking of one PREFIX value, as ISupport::Set derives it: the modes
  // and prefixes in rank order and the prefix-to-mode map (null for none).
  Ranks(std::u32string modeOrder, std::u32string prefixOrder, std::shared_ptr<const PrefixMapType> prefixMap);

  // 0 for the highest mode; Unranked or NoMode otherwise. A smaller rank
  // outranks a larger one, so IsModeHigher(a, b) == Rank(a) < Rank(b). A
  // mode named twice ranks at its first place.
  std::uint32_t Rank(char32_t mode) const;

  // The permission mode of prefix ('o' for '@'); 0 for an unknown prefix.
  char32_t Mode(char32_t prefix) const;
  // The lowest prefix character that maps to mode; 0 when none does.
  char32_t Prefix(char32_t mode) const;
  // The prefix of each mode, in the given order; modes without one are left out.
  std::u32string Prefixes(std::u32string_view modes) const;
  // The known characters in ranking order, repeats kept.
  std::u32string SortModes(std::u32string_view modes) const;
  // The known prefixes in ranking order, repeats kept; others are left out.
  std::u32string SortPrefixes(std::u32string_view prefixes) const;
  // Whether current outranks other (no mode and unknown modes rank lowest).
  bool IsModeHigher(char32_t current, char32_t other) const { return Rank(current) < Rank(other); }
  // Whether flag is one of ModeOrder.
  bool IsPermissionMode(char32_t flag) const;
  // Whether c is one of PrefixOrder.
  bool IsPrefix(char32_t c) const;

  // The permission modes, highest rank first.
  const std::u32string& ModeOrder() const { return modeOrder; }
  // Their prefixes in the same order.
  const std::u32string& PrefixOrder() const { return prefixOrder; }

 private:
  struct Lookup;
  std::u32string modeOrder;
  std::u32string prefixOrder;
  // Tables built once from the orders and the map; null without a PREFIX.
  std::shared_ptr<const Lookup> lookup;
};

// The ISUPPORT store of one client. Thread-safe: writes hold its lock
// exclusively, reads hold it shared, and every answer is a copy or an
// immutable object. The client writes it on its strand as 005 lines arrive.
class ISupport {
 public:
  // An empty store: no parameters, no PREFIX ranking.
  ISupport();
  ISupport(const ISupport&) = delete;
  ISupport& operator=(const ISupport&) = delete;

  // Bounds far above any real server's (which send a few dozen parameters,
  // some kilobytes in all), so that endless 005 lines cannot take memory.
  static constexpr std::size_t MaxKeys = 1024;
  static constexpr std::size_t MaxBytes = 1024 * 1024;  // keys and values together

  // Stores one parameter (key upper-cased); PREFIX and CHANMODES also replace
  // their derived values. A PREFIX that cannot be paired (no ")" or fewer
  // prefixes than modes) is stored raw and keeps the previous ranking.
  // False, storing nothing, when the parameter would take the store beyond
  // MaxKeys or MaxBytes; what it holds stays.
  bool Set(std::string_view key, std::string_view value);
  // Forgets every parameter; no built-in defaults remain.
  void Reset();
  // A copy of the store's contents (see State::Copy).
  isupport::State State() const;

  // Ranks::Mode on the current ranking.
  char32_t Mode(char32_t prefix) const;
  // Ranks::Prefix on the current ranking.
  char32_t Prefix(char32_t mode) const;
  // Ranks::Prefixes on the current ranking.
  std::u32string Prefixes(std::u32string_view modes) const;
  // Ranks::SortModes on the current ranking.
  std::u32string SortModes(std::u32string_view modes) const;
  // Ranks::SortPrefixes on the current ranking.
  std::u32string SortPrefixes(std::u32string_view prefixes) const;
  // Prefixes on UTF-8 text.
  std::string Prefixes(std::string_view modes) const;
  // SortModes on UTF-8 text.
  std::string SortModes(std::string_view modes) const;
  // SortPrefixes on UTF-8 text.
  std::string SortPrefixes(std::string_view prefixes) const;
  // Ranks::IsModeHigher on the current ranking.
  bool IsModeHigher(char32_t current, char32_t other) const;
  // Ranks::IsPermissionMode on the current ranking.
  bool IsPermissionMode(char32_t flag) const;
  // Whether a change of mode `flag` consumes an argument; `plus` when setting.
  // Without CHANMODES (or with too few groups) only permission modes do.
  bool ModeTakesArgument(char32_t flag, bool plus) const;
  // Whether the first byte of targetName is one of CHANTYPES; false for "".
  bool IsChannel(std::string_view targetName) const;

  // The current ranking, taken under one lock; it stays valid and unchanged
  // however the store changes later. A PREFIX change yields a new object, so
  // comparing pointers tells whether the ranking changed.
  std::shared_ptr<const isupport::Ranks> Ranks() const;

 private:
  mutable std::shared_mutex lock;
  isupport::State state;
  std::size_t rawBytes = 0;  // of the keys and values in state.Raw
  std::shared_ptr<const isupport::Ranks> ranks;
};

}  // namespace irc::isupport
