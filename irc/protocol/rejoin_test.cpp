#include "irc/protocol/rejoin.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using irc::detail::ChannelKey;
using irc::detail::RejoinLines;
using irc::detail::SentJoinKeys;
using ::testing::ElementsAreArray;

TEST(RejoinLines, KeyedChannelsFirst) {
  const std::string name505 = "#" + std::string(504, 'x');
  const std::string name506 = "#" + std::string(505, 'x');
  struct Case {
    std::vector<ChannelKey> channels;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, {}},
      {{{"#a", ""}, {"#b", ""}}, {"JOIN #a,#b"}},
      {{{"#a", "k1"}}, {"JOIN #a k1"}},
      {{{"#a", "k1"}, {"#b", ""}, {"#c", "k3"}}, {"JOIN #a,#c,#b k1,k3"}},
      {{{"#open", ""}, {"#keyed", "sesame"}}, {"JOIN #keyed,#open sesame"}},
      // Keys the line cannot carry: the channel joins without one.
      {{{"#a", "two words"}, {"#b", "k"}}, {"JOIN #b,#a k"}},
      {{{"#a", "a,b"}, {"#b", "k"}}, {"JOIN #b,#a k"}},
      {{{"#a", "bell\a"}}, {"JOIN #a"}},
      // The keys are the last parameter, so a leading colon needs another.
      {{{"#a", ":x"}}, {"JOIN #a ::x"}},
      {{{"#a", ":x"}, {"#b", "y"}}, {"JOIN #a,#b ::x,y"}},
      {{{"#a", "y"}, {"#b", ":x"}}, {"JOIN #a,#b y,:x"}},
      // A name that fills a line exactly, and one too long for any line,
      // which only a server's over-long line can have named: left out.
      {{{name505, ""}, {"#a", ""}}, {"JOIN " + name505, "JOIN #a"}},
      {{{"#a", ""}, {name506, ""}, {"#b", ""}}, {"JOIN #a,#b"}},
      // A key that does not fit beside its channel is dropped, and the
      // channel waits among the unkeyed ones so the other keys keep in step.
      {{{name505, "k"}, {"#b", "kb"}}, {"JOIN #b kb", "JOIN " + name505}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(RejoinLines(c.channels), ElementsAreArray(c.lines))
        << (c.channels.empty() ? "(none)" : c.channels[0].Channel.substr(0, 20));
  }
}

// Long lists take several lines; each is within 510 bytes, is filled before
// the next starts, and gives back its channels and keys when read as a JOIN.
TEST(RejoinLines, LongListsTakeSeveralFullLines) {
  struct Case {
    int keyed, open;
    std::size_t nameLength, keyLength;
  } cases[] = {{0, 200, 30, 0}, {200, 0, 30, 20}, {150, 150, 20, 23}, {3, 40, 50, 400}, {1, 1, 250, 250}};
  for (const auto& c : cases) {
    // Names of nameLength bytes; the keyed channels spread among the open ones.
    const int total = c.keyed + c.open;
    std::vector<ChannelKey> channels, expected;
    for (int i = 0; i < total; ++i) channels.push_back({fmt::format("#{:0>{}}", i, c.nameLength - 1), ""});
    for (int i = 0; i < c.keyed; ++i)
      channels[std::size_t(i * total / c.keyed)].Key = fmt::format("{:k>{}}", i, c.keyLength);
    for (const auto& ch : channels)
      if (!ch.Key.empty()) expected.push_back(ch);
    for (const auto& ch : channels)
      if (ch.Key.empty()) expected.push_back(ch);

    auto lines = RejoinLines(channels);
    std::vector<ChannelKey> got;
    for (std::size_t l = 0; l < lines.size(); ++l) {
      EXPECT_LE(lines[l].size(), 510u) << lines[l];
      auto joined = SentJoinKeys(lines[l]);
      ASSERT_FALSE(joined.empty()) << lines[l];
      if (l > 0) {
        // The first channel of this line would not have fitted on the last.
        std::vector<ChannelKey> both = SentJoinKeys(lines[l - 1]);
        both.push_back(joined.front());
        EXPECT_EQ(RejoinLines(both).size(), 2u) << "line " << l << " could have been merged";
      }
      got.insert(got.end(), joined.begin(), joined.end());
    }
    EXPECT_EQ(got, expected) << c.keyed << " keyed, " << c.open << " open";
    EXPECT_GT(lines.size(), 1u);
  }
}

TEST(SentJoinKeys, ChannelsWithTheirKeys) {
  struct Case {
    std::string line;
    std::vector<ChannelKey> keys;
  } cases[] = {
      {"JOIN #a", {{"#a", ""}}},
      {"JOIN #a key", {{"#a", "key"}}},
      {"JOIN #c1,#c2 k1,k2", {{"#c1", "k1"}, {"#c2", "k2"}}},
      {"JOIN #c1,#c2 k1", {{"#c1", "k1"}, {"#c2", ""}}},
      {"JOIN #c1 k1,k2", {{"#c1", "k1"}}},
      {"JOIN #a,#b ,kb", {{"#a", ""}, {"#b", "kb"}}},
      {"JOIN #a,,#b k1,k2,k3", {{"#a", "k1"}, {"#b", "k3"}}},  // keys go by position
      {"join #a key", {{"#a", "key"}}},
      {"Join #a", {{"#a", ""}}},
      {"@label=x JOIN #a :key with space", {{"#a", "key with space"}}},
      {"JOIN :#a", {{"#a", ""}}},
      {"JOIN #a ::x,y", {{"#a", ":x"}}},
      {":me!u@h JOIN #a k", {{"#a", "k"}}},
      // Not a join of channels.
      {"JOIN 0", {}},
      {"JOIN", {}},
      {"JOIN :", {}},
      {"JOINS #a", {}},
      {"PRIVMSG #a :JOIN #b k", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SentJoinKeys(c.line), c.keys) << c.line;
}

}  // namespace
