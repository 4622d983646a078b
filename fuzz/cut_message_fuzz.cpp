// CutMessage and CutMessageNoSpace on arbitrary texts and line budgets.
//
// CutMessage cuts greedily at spaces. The spaces it drops are the leading
// spaces of the text, the space at each cut and the spaces that follow a cut;
// so, with p0..pn its pieces, the text is
//   spaces* p0 (" " spaces* p1) ... (" " spaces* pn)
// where no piece begins with a space. Each cut is forced: the piece, a space
// and the first word of the next piece would not fit. When a single word
// does not fit, the result is CutMessageNoSpace's.
//
// CutMessageNoSpace cuts between characters: the pieces put together are the
// text with each invalid byte replaced by U+FFFD, each fits, and each cut is
// forced (the next character would not fit).
//
// The first input byte (two when it is 200 or more) chooses the room left for
// text, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "irc/ircutil/ircutil.hpp"

namespace {

using irc::ircutil::LineBudget;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "cut_message_fuzz: %s\n", what);
    std::abort();
  }
}

// Length of the well-formed UTF-8 character at the start of s, 0 if invalid.
std::size_t charLength(std::string_view s) {
  auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  unsigned b0 = b(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return b(1) >= lo && b(1) <= hi && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b(1) >= lo && b(1) <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

std::string replaceInvalid(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    std::size_t n = charLength(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

bool validUTF8(std::string_view s) { return replaceInvalid(s) == s; }

// Every piece is valid UTF-8 and fits, unless it is one character that is
// longer than the whole room.
void checkFits(const std::vector<std::string>& pieces, std::size_t room) {
  for (const auto& p : pieces) {
    require(validUTF8(p), "a piece splits a character or holds an invalid byte");
    if (p.size() > room) require(charLength(p) == p.size(), "a piece does not fit");
  }
}

void checkNoSpace(std::string_view text, int overhead, const std::vector<std::string>& pieces) {
  const long room = long{LineBudget} - overhead;
  require(!pieces.empty(), "no piece");
  if (room <= 0) {
    require(pieces.size() == 1 && pieces[0] == text, "without room the text is not returned whole");
    return;
  }
  checkFits(pieces, static_cast<std::size_t>(room));
  std::string joined;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    joined += pieces[k];
    if (k + 1 < pieces.size()) {
      require(!pieces[k].empty(), "an empty piece before the end");
      // Forced: the next piece's first character would not have fitted.
      std::size_t next = charLength(pieces[k + 1]);
      require(pieces[k].size() + next > static_cast<std::size_t>(room), "a cut that was not needed");
    }
  }
  require(joined == replaceInvalid(text), "the pieces are not the text with invalid bytes replaced");
}

void checkCut(std::string_view text, int overhead, const std::vector<std::string>& pieces) {
  const long room = long{LineBudget} - overhead;
  require(!pieces.empty(), "no piece");
  if (room <= 0) {
    require(pieces.size() == 1 && pieces[0] == text, "without room the text is not returned whole");
    return;
  }
  // A token of room bytes or more sends the whole text to the cut by characters.
  bool longToken = false;
  for (std::size_t start = 0;;) {
    std::size_t sp = text.find(' ', start);
    std::size_t end = sp == std::string_view::npos ? text.size() : sp;
    if (end - start >= static_cast<std::size_t>(room)) longToken = true;
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (longToken) {
    require(pieces == irc::ircutil::CutMessageNoSpace(text, overhead), "a long word did not fall back");
    return;
  }
  for (const auto& p : pieces) require(p.size() <= static_cast<std::size_t>(room), "a piece does not fit");
  if (validUTF8(text)) checkFits(pieces, static_cast<std::size_t>(room));

  // Match the text against spaces* p0 (" " spaces* p_k)*.
  std::size_t pos = 0;
  auto skipSpaces = [&] {
    while (pos < text.size() && text[pos] == ' ') ++pos;
  };
  skipSpaces();
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const std::string& p = pieces[k];
    if (k > 0) {
      require(pos < text.size() && text[pos] == ' ', "a cut is not at a space");
      ++pos;
      skipSpaces();
    }
    require(p.empty() || p[0] != ' ', "a piece begins with a space");
    require(text.substr(pos, p.size()) == p, "a piece is not the text that follows");
    pos += p.size();
    if (p.empty()) require(k + 1 == pieces.size(), "an empty piece before the end");
    if (k + 1 < pieces.size()) {
      std::string_view next = pieces[k + 1];
      std::size_t word = next.find(' ');
      if (word == std::string_view::npos) word = next.size();
      require(p.size() + 1 + word > static_cast<std::size_t>(room), "a cut that was not needed");
    }
  }
  require(pos == text.size(), "text left over after the last piece");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  int room;
  std::size_t skip = 1;
  if (data[0] < 200) {
    room = 1 + data[0] % 40;  // small rooms exercise many cuts
  } else if (size >= 2) {
    room = ((data[0] - 200) << 8 | data[1]) % 620 - 8;  // -8 .. 611, including no room at all
    skip = 2;
  } else {
    room = LineBudget;
  }
  const int overhead = LineBudget - room;
  std::string_view text(reinterpret_cast<const char*>(data) + skip, size - skip);

  checkCut(text, overhead, irc::ircutil::CutMessage(text, overhead));
  checkNoSpace(text, overhead, irc::ircutil::CutMessageNoSpace(text, overhead));
  return 0;
}
