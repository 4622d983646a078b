#include "irc/json/writer.hpp"

#include <array>
#include <charconv>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace irc::json {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte
// there does not start one (overlong forms, surrogates and code points above
// U+10FFFF are invalid, as in the standard's well-formed table).
std::size_t validSequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::size_t PlainPrefix(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: a signed compare with 0x20 finds the bytes below
  // it and those from 0x80 up in one go.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                                         _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, lt)),
                                                      _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    if (const unsigned bits = unsigned(_mm_movemask_epi8(special))) return i + std::size_t(__builtin_ctz(bits));
    i += 16;
  }
#endif
  // Eight bytes at a time while none of them needs escaping: a byte below
  // 0x20 or from 0x80 up, or one of " \ < > &.
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto has = [](std::uint64_t x, unsigned char c) {
    const std::uint64_t y = x ^ (ones * c);
    return (y - ones) & ~y & highs;
  };
  while (i + 8 <= s.size()) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    const std::uint64_t special = ((x - ones * 0x20) & ~x & highs) | (x & highs) | has(x, '"') | has(x, '\\') |
                                  has(x, '<') | has(x, '>') | has(x, '&');
    if (special) break;
    i += 8;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned char c = bytes[i];
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
    ++i;
  }
  return i;
}

namespace {

// Appends a quoted string, or with key a quoted key and its colon. Keys and
// short plain values, nearly all there are, go out in one append: the
// per-call overhead of string appends dominates at these sizes.
void appendQuoted(std::string& out, std::string_view s, const char* tail, std::size_t tailSize) {
  constexpr std::size_t small = 120;
  if (s.size() <= small && PlainPrefix(s) == s.size()) {
    char buf[small + 8];
    buf[0] = '"';
    if (!s.empty()) std::memcpy(buf + 1, s.data(), s.size());  // an empty view may have no data
    std::memcpy(buf + 1 + s.size(), tail, tailSize);
    out.append(buf, 1 + s.size() + tailSize);
    return;
  }
  out += '"';
  AppendEscaped(out, s);
  out.append(tail, tailSize);
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) {
  std::size_t i = 0;
  std::size_t plain = 0;  // start of the run of bytes copied unchanged
  auto flush = [&] { out.append(s.data() + plain, i - plain); };
  const std::size_t size = s.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  while (i < size) {
    i = PlainPrefix(s, i);
    if (i == size) break;
    unsigned char c = bytes[i];
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += hexDigits[c >> 4];
          out += hexDigits[c & 0xF];
      }
      plain = ++i;
      continue;
    }
    std::size_t n = validSequence(s, i);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      plain = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += (s[i + 2] & 1) ? "\\u2029" : "\\u2028";
      i += 3;
      plain = i;
      continue;
    }
    i += n;
  }
  flush();
}

// Kept out of line so that the compact path through beforeValue stays lean.
[[gnu::noinline]] void Writer::newline(std::size_t depth) {
  out += '\n';
  out.append(depth * static_cast<std::size_t>(indent), ' ');
}

void Writer::beforeValue() {
  if (afterKey) {
    afterKey = false;
    return;
  }
  if (stack.empty()) return;
  if (stack.back()) out += ',';
  stack.back() = true;
  if (indent > 0) newline(stack.size());
}

void Writer::open(char c) {
  beforeValue();
  out += c;
  stack.push_back(false);
}

void Writer::close(char c) {
  bool any = stack.back();
  stack.pop_back();
  if (any && indent > 0) newline(stack.size());
  out += c;
}

void Writer::BeginObject() { open('{'); }
void Writer::EndObject() { close('}'); }
void Writer::BeginArray() { open('['); }
void Writer::EndArray() { close(']'); }

void Writer::Key(std::string_view key) {
  beforeValue();
  appendQuoted(out, key, "\": ", indent > 0 ? 3 : 2);
  afterKey = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  appendQuoted(out, s, "\"", 1);
}

void Writer::Bool(bool b) {
  beforeValue();
  out += b ? "true" : "false";
}

void Writer::Int(std::int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Writer::Uint(std::uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Writer::Null() {
  beforeValue();
  out += "null";
}

}  // namespace irc::json
