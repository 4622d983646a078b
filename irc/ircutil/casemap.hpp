#pragma once

#include <string>
#include <string_view>

// Unicode case mapping and UTF-8 helpers shared across the library. Every
// function has an ASCII fast path that neither calls into utf8proc nor
// allocates beyond its result; bytes that are not valid UTF-8 pass through
// unchanged.
namespace irc::ircutil {

// Full lower-casing: per-character mappings plus the unconditional
// multi-character one (U+0130 becomes "i" U+0307). The contextual final-sigma
// rule is not applied, so that a nick lower-cases the same wherever it appears.
std::string ToLower(std::string_view s);

// Full upper-casing, multi-character mappings included ("ß" becomes "SS").
std::string ToUpper(std::string_view s);

// Simple upper-casing: every character maps to exactly one character.
std::string ToUpperSimple(std::string_view s);

// Full case folding ("ß" and "ss" fold alike).
std::string CaseFold(std::string_view s);

// Whether a and b are equal after case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Decodes UTF-8 into code points; every invalid byte becomes U+FFFD.
std::u32string DecodeUTF8(std::string_view s);

// Encodes code points as UTF-8 (invalid code points as U+FFFD).
std::string EncodeUTF8(std::u32string_view s);
// Appends c to out as UTF-8 (an invalid code point as U+FFFD).
void AppendUTF8(std::string& out, char32_t c);

// The first character of s and its length in bytes; {0, 0} for an empty s and
// {U+FFFD, 1} for an invalid first byte.
struct FirstChar {
  char32_t c;        // the code point
  std::size_t size;  // its length in bytes
};
// Decodes the first character of s (see FirstChar).
FirstChar DecodeFirst(std::string_view s);

}  // namespace irc::ircutil
