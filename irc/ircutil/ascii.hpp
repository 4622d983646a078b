#pragma once

#include <string>
#include <string_view>

// ASCII and IRC case helpers, the one home for them in the library.
namespace irc::ircutil {

// Whether every byte of s is below 0x80.
inline bool IsASCII(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// c with A-Z lower-cased; every other byte unchanged.
inline char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
// c with a-z upper-cased; every other byte unchanged.
inline char UpperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

// s with A-Z lower-cased; every other byte, UTF-8 included, unchanged.
inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// Whether a and b are equal when A-Z count as a-z.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

// The server's CASEMAPPING (ISUPPORT): "ascii", "rfc1459" (the default, where
// "[]\~" are the upper case of "{}|^") or "strict-rfc1459" (without "~"/"^").
// Other values map as rfc1459.
inline std::string CaseMapped(std::string_view s, std::string_view casemapping) {
  const bool ascii = casemapping == "ascii";
  const bool strict = casemapping == "strict-rfc1459";
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    } else if (!ascii) {
      if (c == '[')
        c = '{';
      else if (c == ']')
        c = '}';
      else if (c == '\\')
        c = '|';
      else if (c == '~' && !strict)
        c = '^';
    }
  }
  return out;
}

}  // namespace irc::ircutil
