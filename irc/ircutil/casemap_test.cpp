/*
 * Checks the case mappings, case-insensitive comparison and UTF-8 conversion against fixed
 * expected values. The inputs concentrate on characters whose mapping changes length or differs
 * between the functions, and on bytes that aren't valid UTF-8.
 */
#include "irc/ircutil/casemap.hpp"

#include <gtest/gtest.h>

namespace irc::ircutil {
namespace {

// One input with the result expected from each of the four mapping functions, so a row shows side
// by side where they differ.
struct MapCase {
  std::string in, lower, upper, upperSimple, fold;
};

TEST(CaseMap, Table) {
  const MapCase cases[] = {
      {"", "", "", "", ""},
      {"Nick[Away]_42", "nick[away]_42", "NICK[AWAY]_42", "NICK[AWAY]_42", "nick[away]_42"},
      {"ÄÖÜ äöü", "äöü äöü", "ÄÖÜ ÄÖÜ", "ÄÖÜ ÄÖÜ", "äöü äöü"},
      // ß has no single upper-case character but folds like "ss".
      {"straße", "straße", "STRASSE", "STRAßE", "strasse"},
      {"ﬁx", "ﬁx", "FIX", "ﬁX", "fix"},
      {"İstanbul", "i\xCC\x87stanbul", "İSTANBUL", "İSTANBUL", "i\xCC\x87stanbul"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ", "ΣΊΣΥΦΟΣ", "ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {"\xE2\x84\xAA", "k", "\xE2\x84\xAA", "\xE2\x84\xAA", "k"},  // Kelvin sign
      // Invalid bytes pass through untouched, around characters that do map.
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3",
       "A\xFF"
       "B\xC3",
       "A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},
      {"\xC0\x80Ä", "\xC0\x80ä", "\xC0\x80Ä", "\xC0\x80Ä", "\xC0\x80ä"},
  };
  for (const auto& c : cases) {
    // Adds the input to each failure message, since the rows share the same four checks.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLower(c.in), c.lower);
    EXPECT_EQ(ToUpper(c.in), c.upper);
    EXPECT_EQ(ToUpperSimple(c.in), c.upperSimple);
    EXPECT_EQ(CaseFold(c.in), c.fold);
  }
}

TEST(CaseMap, EqualFold) {
  struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Alice", "aLICE", true},    {"alice", "alic", false},        {"", "", true},
      {"STRASSE", "straße", true}, {"Kim", "\xE2\x84\xAAim", true}, {"ÄRGER", "ärger", true},
      {"ärger", "arger", false},   {"a\xFF", "A\xFF", true},        {"a\xFF", "a\xFE", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // Swapping the arguments checks that the answer doesn't depend on which side holds the
    // non-ASCII text.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(CaseMap, UTF8RoundTrip) {
  EXPECT_EQ(DecodeUTF8("a@~ä€😀"), U"a@~ä€😀");
  EXPECT_EQ(EncodeUTF8(U"a@~ä€😀"), "a@~ä€😀");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(DecodeUTF8("a\xFF"
                       "b"),
            U"a\uFFFDb");
  EXPECT_EQ(EncodeUTF8(std::u32string(1, char32_t{0xD800})), "\xEF\xBF\xBD");
  EXPECT_EQ(DecodeFirst("").size, 0u);
  EXPECT_EQ(DecodeFirst("€x").c, U'€');
  EXPECT_EQ(DecodeFirst("€x").size, 3u);
}

}  // namespace
}  // namespace irc::ircutil
