/*
 * Checks the message cutters and the argument splitter against fixed cases, and the cutters also
 * against random texts. The tables state the room left for text, which roomOf turns into the
 * overhead that the cutters take. Random cuts at spaces are compared with referenceCut, a
 * token-by-token model that hands over to CutMessageNoSpace when a word is too long. The cut by
 * characters has no model, so its random test checks the size limit, greediness and lossless
 * joining.
 */
#include "irc/ircutil/ircutil.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace irc::ircutil {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// An overhead that leaves exactly `room` bytes for text.
constexpr int roomOf(int room) { return LineBudget - room; }

TEST(MessageOverheadTest, CountsTemplateAndParts) {
  // The parts are 4 + 5 + 9 + 5 = 23 bytes, so 14 + 23 = 37; the action wrapper adds 9 and gives
  // 46.
  EXPECT_EQ(MessageOverhead("nick", "user1", "host.test", "#chan", false), 37);
  EXPECT_EQ(MessageOverhead("nick", "user1", "host.test", "#chan", true), 46);
  EXPECT_EQ(MessageOverhead("", "", "", "", false), 14);
  // Bytes, not characters: "é" is two bytes.
  EXPECT_EQ(MessageOverhead("\xC3\xA9", "", "", "", false), 16);
}

// One row for either cutter. The name becomes the suffix of the generated test name, so GoogleTest
// needs it unique within its table.
struct CutCase {
  const char* name;
  std::string text;
  int room;
  std::vector<std::string> want;
};

class CutMessageTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutMessageTest, Cuts) {
  const CutCase& c = GetParam();
  EXPECT_EQ(CutMessage(c.text, roomOf(c.room)), c.want);
}

// A word must be shorter than the room: the ten bytes of "abcdefghij" in a room of 10 already
// switch the whole text to the cut by characters. Each space separates two tokens, which may be
// empty. For "abcd  " in a room of 5, the first empty token makes the piece "abcd " of 5 bytes;
// the second would need a sixth, so the piece is closed and an empty one follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, CutMessageTest,
    ::testing::Values(
        CutCase{"CutAtSpaceDropsIt", "abc def ghi", 10, {"abc def", "ghi"}},
        CutCase{"LongFirstTokenCutsByCharacters", "abcdefghij klmnopqrs tu", 10, {"abcdefghij", " klmnopqrs", " tu"}},
        CutCase{"LongTokenLaterCutsWholeTextByCharacters", "ab cdefghijklm", 10, {"ab cdefghi", "jklm"}},
        CutCase{"ExactlyRoomStaysWhole", "abcd efghi", 10, {"abcd efghi"}},
        CutCase{"OneByteMoreSplitsAtSpace", "abcd efghij", 10, {"abcd", "efghij"}},
        CutCase{"LeadingSpacesVanish", "  abc def", 10, {"abc def"}},
        CutCase{"InnerSpaceRunStays", "abc  def", 10, {"abc  def"}},
        CutCase{"TrailingSpacesGiveEmptyPiece", "abcd  ", 5, {"abcd ", ""}},
        CutCase{"NewPieceLosesLeadingSpaces", "abcd   efg", 5, {"abcd ", "efg"}}, CutCase{"EmptyText", "", 10, {""}},
        CutCase{"OnlySpacesVanish", "   ", 10, {""}},
        CutCase{"MultibyteWordsAreNeverSplit",
                "\xC3\xA9\xC3\xA9 \xE2\x82\xAC\xE2\x82\xAC",
                7,
                {"\xC3\xA9\xC3\xA9", "\xE2\x82\xAC\xE2\x82\xAC"}}),
    [](const auto& info) { return std::string(info.param.name); });

class CutMessageNoSpaceTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutMessageNoSpaceTest, Cuts) {
  const CutCase& c = GetParam();
  EXPECT_EQ(CutMessageNoSpace(c.text, roomOf(c.room)), c.want);
}

// Room is counted in encoded bytes, and a piece closes before the character that would overflow
// it. In Mixed the characters take 1, 2, 3, 4 and 1 bytes: the first three fill the room of 6
// exactly, the last two make a piece of 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, CutMessageNoSpaceTest,
    ::testing::Values(
        CutCase{"SpacesAreOrdinary", "ab cd ef gh", 4, {"ab c", "d ef", " gh"}}, CutCase{"EmptyText", "", 4, {""}},
        // Two-byte characters with an odd room: pieces one byte short.
        CutCase{"TwoByteOddRoom",
                "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
                5,
                {"\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9", "\xC3\xA9"}},
        CutCase{"ThreeByte", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 7, {"\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC"}},
        CutCase{"FourByte",
                "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
                7,
                {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
        CutCase{"Mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 6, {"a\xC3\xA9\xE2\x82\xAC", "\xF0\x9F\x98\x80z"}},
        CutCase{"InvalidByteBecomesReplacement",
                "ab\xFF"
                "cd",
                10,
                {"ab\xEF\xBF\xBD"
                 "cd"}},
        CutCase{"LoneContinuationByte", "\x80", 10, {"\xEF\xBF\xBD"}},
        // Every byte of an ill-formed sequence is replaced on its own.
        CutCase{"Overlong", "\xC0\x80", 10, {"\xEF\xBF\xBD\xEF\xBF\xBD"}},
        CutCase{"Surrogate", "\xED\xA0\x80", 10, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
        CutCase{"TruncatedAtEnd", "a\xE2\x82", 10, {"a\xEF\xBF\xBD\xEF\xBF\xBD"}},
        CutCase{"TruncatedBeforeAscii", "\xE2\x82z", 10, {"\xEF\xBF\xBD\xEF\xBF\xBDz"}},
        CutCase{"AboveUnicodeRange", "\xF4\x90\x80\x80", 12, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
        CutCase{"LargestCodePointIsValid", "\xF4\x8F\xBF\xBF", 4, {"\xF4\x8F\xBF\xBF"}},
        // The replacement counts as its three encoded bytes.
        CutCase{"ReplacementCountsThreeBytes", "abc\xFF", 5, {"abc", "\xEF\xBF\xBD"}},
        // A character larger than the room goes into a piece of its own
        // rather than leaving an empty piece in front of it.
        CutCase{"CharacterLargerThanRoom",
                "\xC3\xA9"
                "a\xC3\xA9",
                1,
                {"\xC3\xA9", "a", "\xC3\xA9"}},
        CutCase{"ReplacementLargerThanRoom", "\xFF\xFF", 2, {"\xEF\xBF\xBD", "\xEF\xBF\xBD"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Nine letters and one invalid byte make 10 raw bytes, which reaches the room of 10. The
// replacement then takes 3 bytes, and 9 + 3 exceeds 10, so it moves to a second piece.
TEST(CutMessageTest, InvalidByteReplacedWhenCutByCharacters) {
  // The long token sends the text to the cut by characters.
  EXPECT_THAT(CutMessage("abcdefghi\xFF", roomOf(10)), ElementsAre("abcdefghi", "\xEF\xBF\xBD"));
}

TEST(CutMessageTest, NoRoomGivesWholeText) {
  for (int overhead : {510, 511, 100000}) {
    EXPECT_THAT(CutMessage("some text here", overhead), ElementsAre("some text here")) << overhead;
    EXPECT_THAT(CutMessageNoSpace("some text here", overhead), ElementsAre("some text here")) << overhead;
    EXPECT_THAT(CutMessage("", overhead), ElementsAre("")) << overhead;
  }
}

TEST(CutMessageTest, NegativeOverheadGivesMoreRoom) {
  EXPECT_THAT(CutMessage("abc def", -1000000), ElementsAre("abc def"));
  // LineBudget minus the smallest int is above the range of int, so the room cannot be worked out
  // in plain int arithmetic here; signed overflow is undefined.
  EXPECT_THAT(CutMessageNoSpace("abc", std::numeric_limits<int>::min()), ElementsAre("abc"));
}

TEST(CutMessageTest, DefaultOverheadGivesPiecesOfAtMost310Bytes) {
  std::string text;
  while (text.size() < 2000) text += "lorem ipsum dolor sit amet ";
  // The 27-byte phrase is repeated 75 times, giving 2025 bytes. An overhead of 200 leaves 310 per
  // piece, and six pieces with the 5 spaces dropped between them cover at most 1865, hence at
  // least seven.
  const auto pieces = CutMessage(text, 200);
  ASSERT_GE(pieces.size(), 7u);
  std::string joined;
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), 310u);
    if (!joined.empty()) joined += ' ';
    joined += p;
  }
  EXPECT_EQ(joined, text);
}

// The cut at spaces done token by token, the plain way, to check the
// faster search against.
std::vector<std::string> referenceCut(std::string_view text, int overhead) {
  // The cast needs an overhead of at most LineBudget, since a negative room would wrap to a huge
  // size; the random test uses rooms from 1 to 16.
  const std::size_t room = static_cast<std::size_t>(LineBudget - overhead);
  std::vector<std::string_view> tokens;
  for (std::size_t start = 0;;) {
    const std::size_t space = text.find(' ', start);
    tokens.push_back(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  // This check also protects the loop below, which counts a joining space even for an empty
  // buffer: a token of room bytes would push an empty piece first.
  for (auto token : tokens)
    if (token.size() >= room) return CutMessageNoSpace(text, overhead);
  std::vector<std::string> result;
  std::string buffer;
  for (auto token : tokens) {
    if (buffer.size() + token.size() + 1 > room) {
      result.push_back(buffer);
      buffer.clear();
    }
    // An empty token added to an empty buffer leaves it empty, so spaces at the start of a piece
    // disappear.
    if (!buffer.empty()) buffer += ' ';
    buffer += token;
  }
  result.push_back(buffer);
  return result;
}

std::string randomText(std::mt19937& rng, const std::vector<std::string>& alphabet, int maxLength) {
  std::string text;
  const int n = std::uniform_int_distribution<int>(0, maxLength)(rng);
  for (int k = 0; k < n; ++k) text += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
  return text;
}

TEST(CutMessageTest, RandomTextsMatchTokenByTokenCut) {
  // Three of the seven entries are spaces, which makes empty tokens frequent. The invalid byte
  // stays unchanged in the model's cut at spaces and is replaced in the cut by characters.
  const std::vector<std::string> alphabet = {" ", " ", " ", "a", "b", "\xC3\xA9", "\xFF"};
  std::mt19937 rng(2024);
  for (int iter = 0; iter < 20000; ++iter) {
    const std::string text = randomText(rng, alphabet, 40);
    const int room = std::uniform_int_distribution<int>(1, 16)(rng);
    ASSERT_EQ(CutMessage(text, roomOf(room)), referenceCut(text, roomOf(room)))
        << "text \"" << text << "\" room " << room;
  }
}

TEST(CutMessageNoSpaceTest, RandomTextsAreCutGreedilyBetweenCharacters) {
  // The alphabet is valid UTF-8 throughout, because a replaced byte would break the comparison of
  // the joined pieces with the text. The smallest room, 4, still holds the largest character, so
  // the size limit applies without exception.
  const std::vector<std::string> alphabet = {" ", "a", "z", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 5000; ++iter) {
    const std::string text = randomText(rng, alphabet, 60);
    const int room = std::uniform_int_distribution<int>(4, 20)(rng);
    const auto pieces = CutMessageNoSpace(text, roomOf(room));
    ASSERT_FALSE(pieces.empty());
    std::string joined;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      EXPECT_LE(pieces[k].size(), static_cast<std::size_t>(room)) << text;
      // Greedy: the next piece's first character would not have fitted.
      if (k + 1 < pieces.size()) {
        const unsigned char lead = pieces[k + 1][0];
        const std::size_t first = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        EXPECT_GT(pieces[k].size() + first, static_cast<std::size_t>(room)) << text;
      }
      joined += pieces[k];
    }
    EXPECT_EQ(joined, text);
  }
}

TEST(ParseArgAndTextTest, SplitsAtFirstSpace) {
  struct Case {
    std::string_view in, arg, text;
  };
  // A leading space gives an empty arg, and just the one separating space is removed, so "  x"
  // keeps a space in text.
  for (const Case& c :
       {Case{"word", "word", ""}, Case{" word", "", "word"}, Case{"nick hello  there ", "nick", "hello  there "},
        Case{"nick ", "nick", ""}, Case{"", "", ""}, Case{"  x", "", " x"}}) {
    const auto [arg, text] = ParseArgAndText(c.in);
    EXPECT_EQ(arg, c.arg) << c.in;
    EXPECT_EQ(text, c.text) << c.in;
  }
}

}  // namespace
}  // namespace irc::ircutil
