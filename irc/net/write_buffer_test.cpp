#include "irc/net/write_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace irc::detail {
namespace {

// Records what each waiter was told, by the name of its line.
struct Told {
  std::vector<std::string> results;
  WriteBuffer::Waiter For(std::string name) {
    return [this, name](Error e) { results.push_back(name + (e ? ": " + e.Message() : ": ok")); };
  }
};

TEST(WriteBuffer, LinesQueuedDuringAWriteGoOutTogetherNext) {
  WriteBuffer b;
  Told told;
  EXPECT_TRUE(b.Start().empty()) << "nothing to write";
  b.Append("NICK a", told.For("nick"));
  EXPECT_EQ(b.Start(), "NICK a\r\n");
  EXPECT_EQ(b.Generation(), 1u);
  b.Append("USER a", told.For("user"));
  b.Append("JOIN #a");
  EXPECT_TRUE(b.Start().empty()) << "one write at a time";
  EXPECT_TRUE(b.Finish({}));
  EXPECT_EQ(told.results, std::vector<std::string>{"nick: ok"});
  EXPECT_EQ(b.Start(), "USER a\r\nJOIN #a\r\n");
  EXPECT_TRUE(b.Finish(Error::New("Broken pipe")));
  EXPECT_EQ(told.results, (std::vector<std::string>{"nick: ok", "user: Broken pipe"}));
  EXPECT_FALSE(b.Finish({})) << "no write in flight";
  EXPECT_EQ(b.Generation(), 2u);
}

TEST(WriteBuffer, AnEndedConnectionTellsEveryWaiterOnce) {
  WriteBuffer b;
  Told told;
  b.Append("A", told.For("a"));
  ASSERT_FALSE(b.Start().empty());
  b.Append("B", told.For("b"));
  b.FailWaiters(ErrNoConnection);
  EXPECT_EQ(told.results.size(), 2u);
  EXPECT_TRUE(b.Busy()) << "the write itself is still in flight";
  EXPECT_TRUE(b.Finish(Error::New("Operation canceled")));
  EXPECT_EQ(told.results.size(), 2u) << "nobody is told twice";
}

TEST(WriteBuffer, AWaiterMayQueueTheNextLine) {
  WriteBuffer b;
  b.Append("A", [&](Error) { b.Append("B"); });
  ASSERT_EQ(b.Start(), "A\r\n");
  b.Finish({});
  EXPECT_EQ(b.Start(), "B\r\n");
}

// A deadline gives up on a write the socket may still be reading on another
// thread: its bytes stay, unmoved and unchanged, until the write completes
// (ASan sees a read of freed memory otherwise).
TEST(WriteBuffer, AWriteGivenUpAtItsDeadlineKeepsItsBytesUntilItCompletes) {
  for (const std::size_t size : {std::size_t(100), std::size_t(200 * 1024)}) {
    SCOPED_TRACE(size);
    WriteBuffer b;
    Told told;
    const std::string line(size, 'a');
    b.Append(line, told.For("a"));
    const std::string_view inFlight = b.Start();
    ASSERT_EQ(inFlight.size(), size + 2);
    EXPECT_TRUE(b.Abandon(Error::New("Connection timed out")));
    EXPECT_EQ(told.results, std::vector<std::string>{"a: Connection timed out"});
    EXPECT_FALSE(b.Busy());
    // Nothing new starts over the bytes still being written.
    b.Append(std::string(size, 'b'));
    EXPECT_TRUE(b.Start().empty());
    b.Append(std::string(size, 'c'));
    EXPECT_EQ(inFlight, line + "\r\n");
    // The completion frees them; nobody is told twice.
    EXPECT_FALSE(b.Finish(Error::New("Operation canceled")));
    EXPECT_EQ(told.results.size(), 1u);
    EXPECT_EQ(b.Start().size(), 2 * (size + 2));
  }
}

}  // namespace
}  // namespace irc::detail
