#pragma once

#include <optional>
#include <string_view>

#include "irc/tags.hpp"

namespace irc::detail {

// The parser's and the router's way into a TagMap's written form.
struct TagAccess {
  // Replaces the tags with a line's tag section as written (between "@" and
  // the space), to be split and unescaped when the map is first used.
  static void SetWritten(TagMap& tags, std::string_view section);
  // The value of key, read from the written form while the map is pending
  // and the value has no escape, so a lookup does not settle the map. The
  // view lasts until the map changes.
  static std::optional<std::string_view> Peek(const TagMap& tags, std::string_view key);
};

}  // namespace irc::detail
