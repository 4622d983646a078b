#include "irc/ircutil/ircutil.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace irc::ircutil {

namespace {

// U+FFFD REPLACEMENT CHARACTER, written in place of a byte that does not
// start a valid UTF-8 sequence.
constexpr std::string_view Replacement = "\xEF\xBF\xBD";

// Room left for text in one line; 0 or less when there is none. Computed
// wide so that no overhead, however large or negative, overflows.
std::int64_t cutLengthFor(int overhead) { return std::int64_t{LineBudget} - std::int64_t{overhead}; }

// Length of the well-formed UTF-8 sequence at the start of s (Unicode 15,
// table 3-7: no overlong forms, no surrogates, nothing above U+10FFFF), or 0
// when the first byte does not start one.
std::size_t validSequenceLength(const unsigned char* s, std::size_t n) {
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return 1;
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return n >= 2 && cont(s[1]) ? 2 : 0;
  if (b0 < 0xF0) {
    if (n < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return s[1] >= lo && s[1] <= hi && cont(s[2]) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    if (n < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return s[1] >= lo && s[1] <= hi && cont(s[2]) && cont(s[3]) ? 4 : 0;
  }
  return 0;
}

}  // namespace

int MessageOverhead(std::string_view nick, std::string_view user, std::string_view host, std::string_view target,
                    bool action) {
  // ":" nick "!" user "@" host " PRIVMSG " target " :" text
  constexpr int relayTemplate = 14;
  // "\x01" "ACTION" " " text "\x01"
  constexpr int actionWrapping = 9;
  return relayTemplate + static_cast<int>(nick.size() + user.size() + host.size() + target.size()) +
         (action ? actionWrapping : 0);
}

std::vector<std::string> CutForTarget(std::string_view text, int overhead) {
  if (overhead >= LineBudget) return {};
  return CutMessage(text, overhead);
}

std::vector<std::string> CutMessage(std::string_view text, int overhead) {
  const std::int64_t cutLength = cutLengthFor(overhead);
  if (cutLength <= 0) return {std::string(text)};
  const auto room = static_cast<std::size_t>(cutLength);

  // Greedy filling of pieces with space-separated tokens, where the space
  // at a cut is dropped and empty tokens at the start of a piece add
  // nothing. Every piece is therefore a contiguous run of the text: from a
  // non-space byte to the last space that keeps it within room (or to the
  // end of the text). It is found with one backward search per piece
  // instead of appending token by token; pieces are copied out of the text
  // once. A word of room bytes or more sends the whole text to the cut by
  // characters.
  const char* const data = text.data();
  const std::size_t n = text.size();
  auto skipSpaces = [&](std::size_t pos) {
    while (pos < n && data[pos] == ' ') ++pos;
    return pos;
  };
  auto firstTokenFits = [&](std::size_t start) {
    const std::size_t window = std::min(room, n - start);
    return std::memchr(data + start, ' ', window) != nullptr || n - start < room;
  };

  std::vector<std::string> result;
  result.reserve(n / room + 1);
  std::size_t start = skipSpaces(0);
  while (start < n) {
    if (!firstTokenFits(start)) return CutMessageNoSpace(text, overhead);
    if (n - start <= room) {
      result.emplace_back(data + start, n - start);
      return result;
    }
    // Last space at a position in (start, start + room]: the piece ends
    // right before it. One exists, since the first token is shorter than
    // room.
    const auto* space = static_cast<const char*>(memrchr(data + start + 1, ' ', room));
    const auto end = static_cast<std::size_t>(space - data);
    result.emplace_back(data + start, end - start);
    start = skipSpaces(end + 1);
  }
  // The text, or what follows the last cut, holds only spaces.
  result.emplace_back();
  return result;
}

std::vector<std::string> CutMessageNoSpace(std::string_view text, int overhead) {
  const std::int64_t cutLength = cutLengthFor(overhead);
  if (cutLength <= 0) return {std::string(text)};
  const auto room = static_cast<std::size_t>(cutLength);

  std::vector<std::string> result;
  result.reserve(text.size() / room + 1);
  std::string piece;
  // A piece never holds more than the room, nor (but for replacements) more
  // than the text; a negative overhead must not reserve gigabytes.
  piece.reserve(std::min(room, text.size()));

  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Take the longest run of valid characters that still fits, so that
    // text is copied in blocks; plain ASCII is checked 8 bytes at a time.
    // An oversized character may have left the piece beyond room.
    const std::size_t avail = piece.size() < room ? room - piece.size() : 0;
    const std::size_t limit = i + std::min(avail, n - i);
    std::size_t j = i;
    std::size_t len = 0;
    for (;;) {
      if (j + 8 <= limit) {
        std::uint64_t word;
        std::memcpy(&word, s + j, sizeof word);
        if ((word & 0x8080808080808080u) == 0) {
          j += 8;
          continue;
        }
      }
      if (j == n) break;
      len = validSequenceLength(s + j, n - j);
      if (len == 0 || j - i + len > avail) break;
      j += len;
    }
    piece.append(text.data() + i, j - i);
    i = j;
    if (i == n) break;

    // The character at i does not fit, or is an invalid byte. A character
    // larger than the whole room goes into a piece of its own rather than
    // leaving an empty piece in front of it.
    const std::size_t encoded = len != 0 ? len : Replacement.size();
    if (piece.size() + encoded > room && !piece.empty()) {
      result.emplace_back(piece);
      piece.clear();
    }
    if (len != 0) {
      piece.append(text.data() + i, len);
      i += len;
    } else {
      piece.append(Replacement);
      i += 1;
    }
  }
  result.emplace_back(piece);
  return result;
}

std::pair<std::string_view, std::string_view> ParseArgAndText(std::string_view s) {
  const std::size_t space = s.find(' ');
  if (space == std::string_view::npos) return {s, {}};
  return {s.substr(0, space), s.substr(space + 1)};
}

}  // namespace irc::ircutil
