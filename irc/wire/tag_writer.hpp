#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "irc/error.hpp"
#include "irc/tags.hpp"

namespace irc::detail {

// "Clients MUST NOT send messages with tag data exceeding 4094 bytes"
// (extensions/message-tags.md): the bytes between "@" and the space.
inline constexpr std::size_t MaxClientTagData = 4094;

// A tag value escaped for the wire: the reverse of the parser's unescape
// table (";" as "\:", space as "\s", "\" as "\\", CR as "\r", LF as "\n").
std::string EscapeTagValue(std::string_view value);
void AppendEscapedTagValue(std::string& out, std::string_view value);

// Whether message-tags allows the key: ["+"] [vendor "/"] name, the name of
// ASCII letters, digits and "-", the vendor a host name.
bool ValidTagKey(std::string_view key);

// The server's ISUPPORT CLIENTTAGDENY: which client-only tags it drops.
// "*" first denies all but those listed with "-"; otherwise each listed
// name (without its "+") is denied. Empty or absent denies nothing.
class ClientTagDeny {
 public:
  ClientTagDeny() = default;
  explicit ClientTagDeny(std::string_view value);
  // Whether the server drops this client-only tag ("+" and name).
  bool Denies(std::string_view key) const;

 private:
  bool all = false;
  std::vector<std::string> names;  // denied, or with `all` the exceptions
};

// Writes "@" and the tags and a space into out, escaping values; a tag
// without a value is written as its key alone. Client-only tags that deny
// names are left out; no tags left writes nothing. Refuses, writing nothing,
// ErrInvalidTag for a key message-tags does not allow and ErrTagsTooLong
// beyond MaxClientTagData: never cut.
Error WriteTags(const TagMap& tags, const ClientTagDeny& deny, std::string& out);

}  // namespace irc::detail
