// Tags sent by the client (extensions/message-tags.md).
#include "irc/wire/tag_writer.hpp"

#include <algorithm>

namespace irc::detail {

namespace {

// Plain range checks do not depend on the locale, and the bytes of non-ASCII UTF-8 text fail them.
bool keyNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

void AppendEscapedTagValue(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case ';':
        out += "\\:";
        break;
      case ' ':
        out += "\\s";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

std::string EscapeTagValue(std::string_view value) {
  std::string out;
  // A lower bound: each escaped byte becomes two, so the string may still grow.
  out.reserve(value.size());
  AppendEscapedTagValue(out, value);
  return out;
}

bool ValidTagKey(std::string_view key) {
  // Takes off one "+" only; in "++x" the second is left and fails as a name character.
  if (!key.empty() && key[0] == '+') key.remove_prefix(1);
  // Splits at the last slash, so an earlier one stays in the vendor and is refused there.
  const auto slash = key.rfind('/');
  if (slash != std::string_view::npos) {
    const std::string_view vendor = key.substr(0, slash);
    if (vendor.empty()) return false;
    for (char c : vendor)
      if (!keyNameChar(c) && c != '.') return false;
    key.remove_prefix(slash + 1);
  }
  return !key.empty() && std::all_of(key.begin(), key.end(), keyNameChar);
}

ClientTagDeny::ClientTagDeny(std::string_view value) {
  bool first = true;
  while (!value.empty() || first) {
    const auto comma = value.find(',');
    const std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    // "*" has its special meaning only as the first item; in "typing,*" it is stored as an
    // ordinary name.
    if (first && item == "*") {
      all = true;
    } else if (all && item.size() > 1 && item[0] == '-') {
      names.emplace_back(item.substr(1));
    } else if (!all && !item.empty() && item[0] != '-') {
      names.emplace_back(item);
    }
    first = false;
    if (comma == std::string_view::npos) break;
  }
}

bool ClientTagDeny::Denies(std::string_view key) const {
  if (key.empty() || key[0] != '+') return false;
  key.remove_prefix(1);
  const bool listed = std::find(names.begin(), names.end(), key) != names.end();
  // The list changes meaning with all: after "*,-typing", "+typing" is listed and passes, while
  // "+x" is denied.
  return all ? !listed : listed;
}

Error WriteTags(const TagMap& tags, const ClientTagDeny& deny, std::string& out) {
  // Collected apart from out, so that an error leaves out untouched.
  std::string data;
  for (const auto& [key, value] : tags) {
    // Checked before the deny list, so a malformed key is refused even if it would have been
    // dropped.
    if (!ValidTagKey(key)) return ErrInvalidTag;
    if (deny.Denies(key)) continue;
    if (!data.empty()) data += ';';
    data += key;
    if (!value.empty()) {
      data += '=';
      AppendEscapedTagValue(data, value);
    }
    // Denied tags were skipped above and do not count. The size includes separators and escapes,
    // but not "@" or the final space.
    if (data.size() > MaxClientTagData) return ErrTagsTooLong;
  }
  if (data.empty()) return {};
  out.append(1, '@').append(data).append(1, ' ');
  return {};
}

}  // namespace irc::detail
