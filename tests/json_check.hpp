// A strict JSON checker (RFC 8259) for tests and fuzz targets: one value,
// surrounded by optional white space, in well-formed UTF-8. It checks the
// syntax only and builds nothing, so it is fast enough for megabytes of
// front-end output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace irc::testing {

// Parses by recursive descent over one shared cursor, i, into the viewed text s. Each parsing
// method starts at the first byte of its construct, moves the cursor past what it accepts and
// returns true. A failure goes through fail, and callers pass the false straight up, so err keeps
// the first failure found. Check and CheckStream reset this state on entry, so an object can be
// reused, but not by two threads at once.
class JsonChecker {
 public:
  // Whether text is exactly one JSON value. On failure Error() says where.
  bool Check(std::string_view text) {
    s = text;
    i = 0;
    err.clear();
    ws();
    if (!value(0)) return false;
    ws();
    if (i != s.size()) return fail("trailing bytes");
    return true;
  }
  // Whether text is a sequence of JSON values separated by white space, as
  // a program that prints one document per event writes them; count is the
  // number of values read.
  bool CheckStream(std::string_view text, std::size_t& count) {
    s = text;
    i = 0;
    err.clear();
    count = 0;
    for (;;) {
      // Empty or all-blank text succeeds here with a count of 0, while Check fails it with
      // "unexpected end". After a failure count holds the values completed before it.
      ws();
      if (i == s.size()) return true;
      if (!value(0)) return false;
      ++count;
    }
  }
  const std::string& Error() const { return err; }

 private:
  // Bounds the recursion, and so the stack, on deeply nested input. The outermost value has depth
  // 0, so 513 nested arrays pass and a 514th fails.
  static constexpr int maxDepth = 512;

  bool fail(const char* what) {
    err = std::string(what) + " at byte " + std::to_string(i);
    return false;
  }
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // Looks only at the word's own length: for "truex" it succeeds, and Check then reports trailing
  // bytes at byte 4.
  bool lit(std::string_view word) {
    if (s.substr(i, word.size()) != word) return fail("bad literal");
    i += word.size();
    return true;
  }
  bool value(int depth) {
    if (depth > maxDepth) return fail("nesting too deep");
    if (i >= s.size()) return fail("unexpected end");
    switch (s[i]) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string();
      case 't':
        return lit("true");
      case 'f':
        return lit("false");
      case 'n':
        return lit("null");
      // Any other byte lands here too, so a stray letter is reported as "bad value".
      default:
        return number();
    }
  }
  bool object(int depth) {
    ++i;
    ws();
    // The empty object is accepted only here, before the loop. After a comma the loop insists on a
    // key, which rejects {"a":1,}.
    if (i < s.size() && s[i] == '}') return ++i, true;
    for (;;) {
      ws();
      if (i >= s.size() || s[i] != '"') return fail("expected key");
      if (!string()) return false;
      ws();
      if (i >= s.size() || s[i] != ':') return fail("expected ':'");
      ++i;
      ws();
      if (!value(depth + 1)) return false;
      ws();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == '}') return ++i, true;
      return fail("expected ',' or '}'");
    }
  }
  bool array(int depth) {
    ++i;
    ws();
    if (i < s.size() && s[i] == ']') return ++i, true;
    for (;;) {
      ws();
      if (!value(depth + 1)) return false;
      ws();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == ']') return ++i, true;
      return fail("expected ',' or ']'");
    }
  }
  static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  bool string() {
    ++i;
    while (i < s.size()) {
      // Where char is signed, bytes from 0x80 up would be negative and fail the control byte test
      // below.
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') return ++i, true;
      if (c < 0x20) return fail("control byte in string");
      if (c == '\\') {
        if (++i >= s.size()) break;
        char e = s[i];
        if (e == 'u') {
          if (i + 4 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2]) || !hex(s[i + 3]) || !hex(s[i + 4]))
            return fail("bad \\u escape");
          i += 5;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          ++i;
        } else {
          return fail("bad escape");
        }
        continue;
      }
      if (c < 0x80) {
        ++i;
        continue;
      }
      if (!utf8()) return false;
    }
    return fail("unterminated string");
  }
  // One well-formed multi-byte UTF-8 sequence (no overlong forms, no
  // surrogates, nothing above U+10FFFF).
  bool utf8() {
    // Past the end this yields 0, which no continuation range contains, so a truncated sequence
    // fails without a length check.
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
    unsigned b0 = at(0);
    std::size_t n;
    // Range of the second byte, narrowed for some lead bytes. For ED A0 80, a surrogate, hi
    // becomes 0x9F and A0 is refused.
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF)
      n = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return fail("invalid UTF-8");
    }
    if (at(1) < lo || at(1) > hi) return fail("invalid UTF-8");
    for (std::size_t k = 2; k < n; ++k)
      if (!cont(at(k))) return fail("invalid UTF-8");
    i += n;
    return true;
  }
  bool digits() {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  }
  bool number() {
    if (i < s.size() && s[i] == '-') ++i;
    // A leading zero ends the integer part: in "01" the 1 is left over, and Check reports trailing
    // bytes at byte 1.
    if (i < s.size() && s[i] == '0')
      ++i;
    else if (!digits())
      return fail("bad value");
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!digits()) return fail("bad fraction");
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits()) return fail("bad exponent");
    }
    return true;
  }

  std::string_view s;
  std::size_t i = 0;
  std::string err;
};

}  // namespace irc::testing
