#include "irc/wire/line_framer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace irc::detail {
namespace {

constexpr std::size_t bound = 10;

// What the framer hands over for a sequence of reads: each line, and "<long>"
// where a line over the bound was dropped.
std::vector<std::string> Frame(const std::vector<std::string>& reads, LineFramer& f) {
  std::vector<std::string> out;
  for (const std::string& r : reads)
    f.Feed(
        r, [&](std::string_view line) { out.emplace_back(line); }, [&] { out.emplace_back("<long>"); },
        [] { return false; });
  return out;
}

struct FramingCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> lines;
  std::size_t carried = 0;  // bytes still held afterwards
};

TEST(LineFramer, CutsReadsIntoLines) {
  const std::vector<FramingCase> cases = {
      {"one line", {"PING :a\r\n"}, {"PING :a\r"}},
      {"bare LF", {"PING :a\n"}, {"PING :a"}},
      {"two lines in one read", {"A\r\nB\r\n"}, {"A\r", "B\r"}},
      {"a line over three reads", {"PI", "NG :", "a\r\n"}, {"PING :a\r"}},
      {"CR and LF in different reads", {"A\r", "\nB\n"}, {"A\r", "B"}},
      {"an empty line", {"\r\n\n"}, {"\r", ""}},
      {"an unfinished line is held", {"A\nBC"}, {"A"}, 2},
      {"exactly the bound", {"0123456789\r\n"}, {"0123456789\r"}},
      {"the bound without the CR", {"0123456789\n"}, {"0123456789"}},
      {"one over the bound", {"0123456789x\r\n", "B\n"}, {"<long>", "B"}},
      {"over the bound across reads", {"012345", "6789x", "y\r\nB\n"}, {"<long>", "B"}},
      {"dropped while reading on", {"0123456789abc", "def", "ghi\nB\n"}, {"<long>", "B"}},
      {"the bound plus its CR across reads", {"0123456789\r", "\n"}, {"0123456789\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineFramer f(bound);
    EXPECT_EQ(Frame(c.reads, f), c.lines);
    EXPECT_EQ(f.Carried(), c.carried);
  }
}

TEST(LineFramer, AnOverlongLineHoldsNothingBeyondTheBound) {
  LineFramer f(bound);
  std::vector<std::string> reads(1000, std::string(100, 'x'));
  EXPECT_TRUE(Frame(reads, f).empty());
  EXPECT_EQ(f.Carried(), 0u);
  EXPECT_EQ(Frame({"\nok\n"}, f), (std::vector<std::string>{"<long>", "ok"}));
}

TEST(LineFramer, StopsWhenTheConnectionCloses) {
  LineFramer f(bound);
  std::vector<std::string> out;
  f.Feed(
      "A\nB\nC", [&](std::string_view line) { out.emplace_back(line); }, [] {}, [&] { return !out.empty(); });
  EXPECT_EQ(out, std::vector<std::string>{"A"});
  EXPECT_EQ(f.Carried(), 0u) << "nothing of the rest is kept";
}

}  // namespace
}  // namespace irc::detail
