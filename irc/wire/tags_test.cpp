// The written form of a TagMap: a map handed a line's tag section reads the
// same as one built tag by tag, whichever accessor comes first, and
// TagAccess::Peek agrees with find without settling it.
#include "irc/tags.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "irc/wire/byte_scan.hpp"
#include "irc/wire/tag_access.hpp"

namespace irc {
namespace {

using detail::TagAccess;

TagMap Written(std::string_view section) {
  TagMap m;
  TagAccess::SetWritten(m, section);
  return m;
}

struct SectionCase {
  std::string section;
  TagMap want;
};

std::string manyTags() {
  std::string s;
  for (int i = 20; i >= 0; --i) s += (s.empty() ? "" : ";") + ("k" + std::to_string(i)) + "=" + std::to_string(i);
  return s + ";k3=last";
}

TagMap manyWant() {
  TagMap m;
  for (int i = 0; i <= 20; ++i) m["k" + std::to_string(i)] = std::to_string(i);
  m["k3"] = "last";
  return m;
}

class WrittenTags : public ::testing::TestWithParam<SectionCase> {};

TEST_P(WrittenTags, ReadAsIfBuiltTagByTag) {
  const SectionCase& c = GetParam();
  EXPECT_EQ(Written(c.section), c.want);
  // Peek agrees with the settled map, key by key, first or after settling.
  TagMap pending = Written(c.section);
  for (const auto& [k, v] : c.want) {
    auto peeked = TagAccess::Peek(pending, k);
    ASSERT_TRUE(peeked) << k;
    EXPECT_EQ(*peeked, v) << k;
  }
  EXPECT_FALSE(TagAccess::Peek(pending, "absent"));
  EXPECT_FALSE(TagAccess::Peek(pending, "tim"));  // a prefix of a key is not the key
  EXPECT_EQ(pending, c.want);
  for (const auto& [k, v] : c.want) EXPECT_EQ(TagAccess::Peek(pending, k).value_or("?"), v) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Sections, WrittenTags,
    ::testing::Values(SectionCase{"time=2024;msgid=1;account=a", {{"account", "a"}, {"msgid", "1"}, {"time", "2024"}}},
                      SectionCase{"b=1;a=2;b=3", {{"a", "2"}, {"b", "3"}}},  // the last one counts
                      SectionCase{"k=a\\:b\\sc\\\\d\\r\\n\\x\\", {{"k", "a;b c\\d\r\n\\x\\"}}},
                      SectionCase{"k=plain;k=esc\\s", {{"k", "esc "}}},
                      SectionCase{"k=esc\\s;k=plain", {{"k", "plain"}}},
                      SectionCase{"flag;empty=;+draft/x=1", {{"+draft/x", "1"}, {"empty", ""}, {"flag", ""}}},
                      SectionCase{"", {{"", ""}}}, SectionCase{"a;;b", {{"", ""}, {"a", ""}, {"b", ""}}},
                      SectionCase{"k=v=w", {{"k", "v=w"}}},
                      SectionCase{std::string(70, 'x') + "=1;y=" + std::string(70, 'z'),
                                  {{std::string(70, 'x'), "1"}, {"y", std::string(70, 'z')}}},
                      SectionCase{manyTags(), manyWant()}));

TEST(WrittenTags, EveryAccessorSeesThem) {
  const TagMap want{{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(Written("b=2;a=1").size(), 2u);
  EXPECT_FALSE(Written("b=2;a=1").empty());
  EXPECT_EQ(Written("b=2;a=1").at("a"), "1");
  EXPECT_TRUE(Written("b=2;a=1").contains("b"));
  EXPECT_EQ(Written("b=2;a=1").count("b"), 1u);
  EXPECT_EQ(Written("b=2;a=1").begin()->first, "a");
  {
    TagMap m = Written("b=2;a=1");
    m["c"] = "3";
    EXPECT_EQ(m, (TagMap{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  }
  {
    TagMap m = Written("b=2;a=1");
    m.insert_or_assign("a", "9");
    EXPECT_EQ(m, (TagMap{{"a", "9"}, {"b", "2"}}));
  }
  {
    TagMap m = Written("b=2;a=1");
    EXPECT_EQ(m.erase("a"), 1u);
    EXPECT_EQ(m, (TagMap{{"b", "2"}}));
  }
  {
    TagMap m = Written("b=2;a=1");
    m.clear();
    EXPECT_TRUE(m.empty());
  }
  {
    // Copies and moves of a map not read yet carry its tags.
    const TagMap m = Written("b=2;a=1");
    TagMap copy(m);
    TagMap assigned{{"z", "0"}};
    assigned = m;
    TagMap moved(Written("b=2;a=1"));
    TagMap moveAssigned{{"z", "0"}};
    moveAssigned = Written("b=2;a=1");
    EXPECT_EQ(copy, want);
    EXPECT_EQ(assigned, want);
    EXPECT_EQ(moved, want);
    EXPECT_EQ(moveAssigned, want);
    EXPECT_EQ(m, want);
  }
  {
    // Written again over a settled map: the new tags only.
    TagMap m = Written("x=1;y=2;z=3");
    ASSERT_EQ(m.size(), 3u);
    TagAccess::SetWritten(m, "a=1");
    EXPECT_EQ(m, (TagMap{{"a", "1"}}));
  }
}

// Threads reading one map that nobody has read yet all see the same tags.
TEST(WrittenTags, ReadFromManyThreadsAtOnce) {
  for (int round = 0; round < 50; ++round) {
    const TagMap m = Written("time=2024;msgid=abc;account=acct;+x=\\s");
    std::vector<std::thread> readers;
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t)
      readers.emplace_back([&, t] {
        ok[t] = m.size() == 4 && m.at("+x") == " " && m.find("msgid")->second == "abc" &&
                TagAccess::Peek(m, "account") == std::optional<std::string_view>("acct");
      });
    for (auto& r : readers) r.join();
    for (int t = 0; t < 8; ++t) EXPECT_TRUE(ok[t]) << t;
  }
}

// ByteMask and ByteFinder against a plain search, for every length and
// position around the 16- and 64-byte steps.
TEST(ByteScan, AgreesWithAPlainSearch) {
  for (std::size_t n = 0; n <= 140; ++n) {
    for (std::size_t step : {1u, 3u, 17u, 63u, 64u, 65u}) {
      std::string s(n, 'a');
      for (std::size_t i = step - 1; i < n; i += step) s[i] = ' ';
      if (n <= 64) {
        std::uint64_t want = 0;
        for (std::size_t i = 0; i < n; ++i) want |= std::uint64_t(s[i] == ' ') << i;
        EXPECT_EQ(detail::ByteMask(s.data(), n, ' '), want) << n << " " << step;
      }
      detail::ByteFinder f(s, ' ');
      for (std::size_t from = 0; from <= n; ++from)
        ASSERT_EQ(f.Next(from), s.find(' ', from)) << n << " " << step << " " << from;
      detail::ByteFinder back(s, ' ');
      for (std::size_t from = n + 1; from-- > 0;) ASSERT_EQ(back.Next(from), s.find(' ', from)) << n << " " << from;
    }
  }
}

}  // namespace
}  // namespace irc
