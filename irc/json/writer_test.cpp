/*
 * Pins down the JSON text the writer produces, byte for byte. Escaping is checked through a table
 * of inputs and expected bodies. One shared sequence of calls is then written compactly and with
 * indentation, so the two layouts can be compared for the same document. The last test derives the
 * expected length of an unescaped run from a plain byte-by-byte rule and compares it with
 * PlainPrefix.
 */
#include "irc/json/writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace irc::json {
namespace {

std::string escaped(std::string_view s) {
  std::string out;
  AppendEscaped(out, s);
  return out;
}

TEST(AppendEscaped, Cases) {
  struct {
    // Views rather than C strings, so an input can hold a NUL: that case passes its length, 4,
    // explicitly. The literal "\x01" is kept apart from "ACTION" because a hex escape would
    // swallow the A and C as further digits.
    std::string_view in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"\"q\" \\b", "\\\"q\\\" \\\\b"},
      {"<a href=x>&amp;</a>", "\\u003ca href=x\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"t\tn\nr\r", "t\\tn\\nr\\r"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"\x01"
       "ACTION x\x01",
       "\\u0001ACTION x\\u0001"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\\u2028|\\u2029|\xE2\x80\xAA"},
      // Valid multi-byte sequences pass through: é, €, U+10FFFF.
      {"\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF", "\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF"},
      // Each invalid byte becomes one replacement: a lone continuation byte, a
      // truncated sequence, overlong forms, a surrogate, beyond U+10FFFF, 0xFF.
      {"a\x80z", "a\\ufffdz"},
      {"\xE2\x82", "\\ufffd\\ufffd"},
      {"\xC0\xAF", "\\ufffd\\ufffd"},
      {"\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xFF\xC3\xA9", "\\ufffd\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.want) << c.in;
}

// A document with nested, empty and non-empty containers of every kind.
void writeSample(Writer& w) {
  w.BeginObject();
  w.Field("s", "x<y");
  w.Key("n");
  w.Int(-42);
  w.Key("u");
  // The largest 64-bit unsigned value, which Int could not take.
  w.Uint(18446744073709551615u);
  w.Field("b", true);
  w.Key("z");
  w.Null();
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  w.Key("none");
  w.BeginObject();
  w.EndObject();
  w.Key("list");
  w.BeginArray();
  w.String("a");
  w.BeginObject();
  w.Field("k", false);
  w.EndObject();
  // An empty container after a filled sibling: it still needs the comma and, when indented, its
  // own line, yet stays [] on that line.
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.EndObject();
}

TEST(Writer, Compact) {
  // Existing text must survive, since the writer appends.
  std::string out = "prefix:";
  Writer w(out);
  writeSample(w);
  EXPECT_EQ(out,
            "prefix:{\"s\":\"x\\u003cy\",\"n\":-42,\"u\":18446744073709551615,\"b\":true,\"z\":null,"
            "\"empty\":[],\"none\":{},\"list\":[\"a\",{\"k\":false},[]]}");
}

TEST(Writer, Indented) {
  std::string out;
  Writer w(out, 4);
  writeSample(w);
  EXPECT_EQ(out, R"({
    "s": "x\u003cy",
    "n": -42,
    "u": 18446744073709551615,
    "b": true,
    "z": null,
    "empty": [],
    "none": {},
    "list": [
        "a",
        {
            "k": false
        },
        []
    ]
})");
}

TEST(Writer, KeysAreEscaped) {
  std::string out;
  Writer w(out, 2);
  w.BeginObject();
  w.Field("a\"<", "v");
  w.EndObject();
  EXPECT_EQ(out, "{\n  \"a\\\"\\u003c\": \"v\"\n}");
}

TEST(Writer, TopLevelScalarsAndEmptyContainers) {
  std::string out;
  Writer(out, 4).String("\xE2\x80\xA8");
  EXPECT_EQ(out, "\"\\u2028\"");
  // Without this the second writer would append after the first one's string.
  out.clear();
  Writer w(out, 4);
  w.BeginArray();
  w.EndArray();
  EXPECT_EQ(out, "[]");
}

// Every byte value at every position around the 8- and 16-byte steps, from
// every start: the run stops at the first byte that needs escaping.
TEST(PlainPrefix, StopsAtTheFirstByteThatNeedsEscaping) {
  // Takes unsigned char because a signed char would make bytes from 0x80 up negative. 0x7f counts
  // as plain.
  auto special = [](unsigned char c) {
    return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  };
  for (int b = 0; b < 256; ++b) {
    for (std::size_t len = 1; len <= 40; ++len) {
      for (std::size_t at = 0; at < len; ++at) {
        // The filler is plain, so only the byte at `at` can end the run.
        std::string s(len, 'a');
        s[at] = char(b);
        for (std::size_t from : {std::size_t(0), std::size_t(1), at}) {
          if (from > len) continue;
          // A special byte before the start is not seen: with len 10 and at 0, from 0 gives 0 but
          // from 1 gives 10.
          const std::size_t want = special(static_cast<unsigned char>(b)) && at >= from ? at : len;
          ASSERT_EQ(PlainPrefix(s, from), want) << b << " " << len << " " << at << " " << from;
        }
      }
    }
  }
}

}  // namespace
}  // namespace irc::json
