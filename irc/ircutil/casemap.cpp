/*
 * Maps the case of UTF-8 text and converts between UTF-8 and code points, with utf8proc supplying
 * the Unicode data. Each case function first tests for pure ASCII and then changes bytes in a
 * plain copy; other text goes through mapUTF8, which decodes one character at a time and hands it
 * to a small per-function lambda that appends the result. A local table adds the upper-case forms
 * that need several characters. Nothing here changes shared state, so calls don't depend on one
 * another.
 */
#include "irc/ircutil/casemap.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>

namespace irc::ircutil {

namespace {

bool isASCII(std::string_view s) {
  // Eight bytes at a time: most texts this library handles are ASCII.
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    unsigned char block[8];
    std::copy_n(s.data() + i, 8, block);
    // OR-ing the eight bytes keeps bit 7 if at least one of them had it, so a single test settles
    // the whole block. The loop after this one checks the up to seven bytes left over.
    unsigned char any = 0;
    for (unsigned char b : block) any |= b;
    if (any & 0x80) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) & 0x80) return false;
  }
  return true;
}

// One character and the two or three that replace it. Unused places in to are zero and are skipped
// on output. Entries must stay in ascending order of from, because the lookup is a binary search.
struct Special {
  char32_t from;
  char32_t to[3];
};

// Characters whose full upper-case form is more than one character
// (the unconditional upper mappings of Unicode's SpecialCasing.txt).
constexpr Special specialUpper[] = {
    {0x00DF, {0x0053, 0x0053, 0x0000}}, {0x0149, {0x02BC, 0x004E, 0x0000}}, {0x01F0, {0x004A, 0x030C, 0x0000}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552, 0x0000}},
    {0x1E96, {0x0048, 0x0331, 0x0000}}, {0x1E97, {0x0054, 0x0308, 0x0000}}, {0x1E98, {0x0057, 0x030A, 0x0000}},
    {0x1E99, {0x0059, 0x030A, 0x0000}}, {0x1E9A, {0x0041, 0x02BE, 0x0000}}, {0x1F50, {0x03A5, 0x0313, 0x0000}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399, 0x0000}}, {0x1F81, {0x1F09, 0x0399, 0x0000}}, {0x1F82, {0x1F0A, 0x0399, 0x0000}},
    {0x1F83, {0x1F0B, 0x0399, 0x0000}}, {0x1F84, {0x1F0C, 0x0399, 0x0000}}, {0x1F85, {0x1F0D, 0x0399, 0x0000}},
    {0x1F86, {0x1F0E, 0x0399, 0x0000}}, {0x1F87, {0x1F0F, 0x0399, 0x0000}}, {0x1F88, {0x1F08, 0x0399, 0x0000}},
    {0x1F89, {0x1F09, 0x0399, 0x0000}}, {0x1F8A, {0x1F0A, 0x0399, 0x0000}}, {0x1F8B, {0x1F0B, 0x0399, 0x0000}},
    {0x1F8C, {0x1F0C, 0x0399, 0x0000}}, {0x1F8D, {0x1F0D, 0x0399, 0x0000}}, {0x1F8E, {0x1F0E, 0x0399, 0x0000}},
    {0x1F8F, {0x1F0F, 0x0399, 0x0000}}, {0x1F90, {0x1F28, 0x0399, 0x0000}}, {0x1F91, {0x1F29, 0x0399, 0x0000}},
    {0x1F92, {0x1F2A, 0x0399, 0x0000}}, {0x1F93, {0x1F2B, 0x0399, 0x0000}}, {0x1F94, {0x1F2C, 0x0399, 0x0000}},
    {0x1F95, {0x1F2D, 0x0399, 0x0000}}, {0x1F96, {0x1F2E, 0x0399, 0x0000}}, {0x1F97, {0x1F2F, 0x0399, 0x0000}},
    {0x1F98, {0x1F28, 0x0399, 0x0000}}, {0x1F99, {0x1F29, 0x0399, 0x0000}}, {0x1F9A, {0x1F2A, 0x0399, 0x0000}},
    {0x1F9B, {0x1F2B, 0x0399, 0x0000}}, {0x1F9C, {0x1F2C, 0x0399, 0x0000}}, {0x1F9D, {0x1F2D, 0x0399, 0x0000}},
    {0x1F9E, {0x1F2E, 0x0399, 0x0000}}, {0x1F9F, {0x1F2F, 0x0399, 0x0000}}, {0x1FA0, {0x1F68, 0x0399, 0x0000}},
    {0x1FA1, {0x1F69, 0x0399, 0x0000}}, {0x1FA2, {0x1F6A, 0x0399, 0x0000}}, {0x1FA3, {0x1F6B, 0x0399, 0x0000}},
    {0x1FA4, {0x1F6C, 0x0399, 0x0000}}, {0x1FA5, {0x1F6D, 0x0399, 0x0000}}, {0x1FA6, {0x1F6E, 0x0399, 0x0000}},
    {0x1FA7, {0x1F6F, 0x0399, 0x0000}}, {0x1FA8, {0x1F68, 0x0399, 0x0000}}, {0x1FA9, {0x1F69, 0x0399, 0x0000}},
    {0x1FAA, {0x1F6A, 0x0399, 0x0000}}, {0x1FAB, {0x1F6B, 0x0399, 0x0000}}, {0x1FAC, {0x1F6C, 0x0399, 0x0000}},
    {0x1FAD, {0x1F6D, 0x0399, 0x0000}}, {0x1FAE, {0x1F6E, 0x0399, 0x0000}}, {0x1FAF, {0x1F6F, 0x0399, 0x0000}},
    {0x1FB2, {0x1FBA, 0x0399, 0x0000}}, {0x1FB3, {0x0391, 0x0399, 0x0000}}, {0x1FB4, {0x0386, 0x0399, 0x0000}},
    {0x1FB6, {0x0391, 0x0342, 0x0000}}, {0x1FB7, {0x0391, 0x0342, 0x0399}}, {0x1FBC, {0x0391, 0x0399, 0x0000}},
    {0x1FC2, {0x1FCA, 0x0399, 0x0000}}, {0x1FC3, {0x0397, 0x0399, 0x0000}}, {0x1FC4, {0x0389, 0x0399, 0x0000}},
    {0x1FC6, {0x0397, 0x0342, 0x0000}}, {0x1FC7, {0x0397, 0x0342, 0x0399}}, {0x1FCC, {0x0397, 0x0399, 0x0000}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}}, {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342, 0x0000}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313, 0x0000}}, {0x1FE6, {0x03A5, 0x0342, 0x0000}}, {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399, 0x0000}}, {0x1FF3, {0x03A9, 0x0399, 0x0000}}, {0x1FF4, {0x038F, 0x0399, 0x0000}},
    {0x1FF6, {0x03A9, 0x0342, 0x0000}}, {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399, 0x0000}},
    {0xFB00, {0x0046, 0x0046, 0x0000}}, {0xFB01, {0x0046, 0x0049, 0x0000}}, {0xFB02, {0x0046, 0x004C, 0x0000}},
    {0xFB03, {0x0046, 0x0046, 0x0049}}, {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054, 0x0000}},
    {0xFB06, {0x0053, 0x0054, 0x0000}}, {0xFB13, {0x0544, 0x0546, 0x0000}}, {0xFB14, {0x0544, 0x0535, 0x0000}},
    {0xFB15, {0x0544, 0x053B, 0x0000}}, {0xFB16, {0x054E, 0x0546, 0x0000}}, {0xFB17, {0x0544, 0x053D, 0x0000}},
};

// Returns the table entry for c, or null when c has no multi-character upper-case form.
// lower_bound stops at the first entry not below c, which may belong to a later character, hence
// the equality check.
const Special* findSpecialUpper(char32_t c) {
  auto it = std::lower_bound(std::begin(specialUpper), std::end(specialUpper), c,
                             [](const Special& s, char32_t v) { return s.from < v; });
  if (it != std::end(specialUpper) && it->from == c) return it;
  return nullptr;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Walks s character by character: valid characters go through map, which
// appends to out; invalid bytes are copied as they are.
template <typename Map>
std::string mapUTF8(std::string_view s, Map map) {
  std::string out;
  // Only an estimate: mapping can change the byte length, as when the three-byte Kelvin sign
  // lower-cases to a one-byte "k".
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    // ASCII inside mixed text skips the decoder but still goes through map, since it needs mapping
    // too.
    if (*p < 0x80) {
      map(out, static_cast<char32_t>(*p));
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t c;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0 || c < 0) {
      // Exactly one byte is copied before decoding resumes, so a bad lead byte can't swallow a
      // valid character behind it. In "\xC0\x80Ä" the first two bytes are copied one by one, and Ä
      // is then decoded and mapped as usual.
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    map(out, static_cast<char32_t>(c));
    p += n;
    left -= n;
  }
  return out;
}

std::string asciiMap(std::string_view s, char (*f)(char)) {
  std::string out(s);
  for (char& c : out) c = f(c);
  return out;
}

}  // namespace

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  utf8proc_uint8_t buf[4];
  auto cp = static_cast<utf8proc_int32_t>(c);
  // Surrogates and values above U+10FFFF have no UTF-8 form. Replacing them before the encoder
  // runs means 0xD800 comes out as the three bytes EF BF BD.
  if (!utf8proc_codepoint_valid(cp)) cp = 0xFFFD;
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string EncodeUTF8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) AppendUTF8(out, c);
  return out;
}

// A size of 0 comes back for empty input alone, so a caller that removes size bytes each time
// moves forward. The size also tells a bad byte (U+FFFD, 1) from a U+FFFD that was really in the
// text (U+FFFD, 3).
FirstChar DecodeFirst(std::string_view s) {
  if (s.empty()) return {0, 0};
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return {b, 1};
  utf8proc_int32_t c;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                        static_cast<utf8proc_ssize_t>(s.size()), &c);
  if (n <= 0 || c < 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(n)};
}

std::u32string DecodeUTF8(std::string_view s) {
  std::u32string out;
  // An upper bound, since every code point uses up at least one byte of s.
  out.reserve(s.size());
  while (!s.empty()) {
    FirstChar f = DecodeFirst(s);
    out.push_back(f.c);
    s.remove_prefix(f.size);
  }
  return out;
}

std::string ToLower(std::string_view s) {
  if (isASCII(s)) return asciiMap(s, asciiLower);
  return mapUTF8(s, [](std::string& out, char32_t c) {
    // utf8proc_tolower returns a single code point, so this two-character result has to be written
    // out by hand.
    if (c == 0x130) {
      out.append("i\xCC\x87");  // i, combining dot above
      return;
    }
    AppendUTF8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  });
}

std::string ToUpper(std::string_view s) {
  if (isASCII(s)) return asciiMap(s, asciiUpper);
  return mapUTF8(s, [](std::string& out, char32_t c) {
    // The table must be asked first, because utf8proc_toupper can return only one code point. For
    // "ß" the entry holds S, S and 0, so two letters are appended.
    if (const Special* sp = findSpecialUpper(c)) {
      for (char32_t t : sp->to) {
        if (t != 0) AppendUTF8(out, t);
      }
      return;
    }
    AppendUTF8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
  });
}

std::string ToUpperSimple(std::string_view s) {
  if (isASCII(s)) return asciiMap(s, asciiUpper);
  return mapUTF8(s, [](std::string& out, char32_t c) {
    // utf8proc maps ß to ẞ, but Unicode gives ß no simple upper-case mapping.
    if (c == 0xDF) {
      AppendUTF8(out, c);
      return;
    }
    AppendUTF8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
  });
}

std::string CaseFold(std::string_view s) {
  if (isASCII(s)) return asciiMap(s, asciiLower);
  return mapUTF8(s, [](std::string& out, char32_t c) {
    // Folding one character can give several, as "ß" gives two, so the result goes to a buffer
    // first.
    utf8proc_int32_t buf[8];
    int boundclass = 0;
    utf8proc_ssize_t n =
        utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 8, UTF8PROC_CASEFOLD, &boundclass);
    // A negative n is an error, and an n above 8 is the room the result would have needed. In both
    // cases buf holds no complete result, so the character is kept as it was.
    if (n <= 0 || n > 8) {
      AppendUTF8(out, c);
      return;
    }
    for (utf8proc_ssize_t i = 0; i < n; ++i) AppendUTF8(out, static_cast<char32_t>(buf[i]));
  });
}

// Two ASCII texts are compared in place, without building folded copies. Only there do different
// lengths settle the answer: "k" has one byte and the Kelvin sign three, yet they fold alike. If
// either side has a non-ASCII byte, both are folded in full and compared.
bool EqualFold(std::string_view a, std::string_view b) {
  if (isASCII(a) && isASCII(b)) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
  }
  return CaseFold(a) == CaseFold(b);
}

}  // namespace irc::ircutil
