// Heap use of the user list, counted by replacing operator new: what a list
// costs before it holds many members, and what the per-message calls of a
// busy channel allocate once nothing changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "irc/list/list.hpp"
#include "irc/testing/alloc_counter.hpp"

namespace irc::list {
namespace {

// Counts only the test's own thread, so that gtest and other threads do not
// disturb the figures.
struct Meter {
  std::uint64_t count = irc::testing::threadAllocs, bytes = irc::testing::threadBytes;
  std::size_t Count() const { return irc::testing::threadAllocs - count; }
  std::size_t Bytes() const { return irc::testing::threadBytes - bytes; }
};

// A forced JOIN makes a channel whose list holds only the client.
TEST(ListHeap, OneMemberListIsSmall) {
  isupport::ISupport is;
  is.Set("PREFIX", "(ov)@+");
  std::size_t bytes = 0;
  {
    Meter m;
    auto list = List::New(is);
    list->Insert({.Nick = "me"});
    bytes = m.Bytes();
  }
  EXPECT_LT(bytes, 512u);
}

// A big channel's churn: members join and leave, rename and change modes.
// Once the list has grown, the records of those who left are reused, so the
// churn allocates nothing, and the members read back as they were made.
TEST(ListHeap, ABigListsChurnReusesItsRecords) {
  isupport::ISupport is;
  is.Set("PREFIX", "(ov)@+");
  List list(is);
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(list.InsertFromNamesToken((i % 7 ? "u" : "@u") + std::to_string(i)));
  auto round = [&](int r) {
    const std::string joined = "j" + std::to_string(r), renamed = "r" + std::to_string(r);
    ASSERT_TRUE(list.Insert({.Nick = joined, .User = "~" + joined, .Host = "users.example"}));
    ASSERT_TRUE(list.Remove("u" + std::to_string(r)));
    ASSERT_TRUE(list.Rename(joined, renamed));
    ASSERT_TRUE(list.AddMode(renamed, U'v'));
    ASSERT_TRUE(list.RemoveMode("u" + std::to_string(r + 1000), U'o'));
    ASSERT_TRUE(list.Remove(renamed));
  };
  for (int r = 0; r < 100; ++r) round(r);
  Meter m;
  for (int r = 100; r < 600; ++r) round(r);
  EXPECT_EQ(m.Count(), 0u);
  auto u = list.User("u1001");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Modes, "");
  EXPECT_EQ(list.PrefixedNick("U700"), "@u700");
  EXPECT_EQ(list.Size(), 2000u - 600u);
}

// Members of every kind of nick, each with account "acct"; the senders are
// members whose account the message repeats.
struct SteadyCase {
  const char* name;
  std::vector<std::string> members;
  std::string sender;
};

class ListSteadyState : public ::testing::TestWithParam<SteadyCase> {
 protected:
  void SetUp() override {
    is.Set("PREFIX", "(ov)@+");
    for (const auto& n : GetParam().members) ASSERT_TRUE(list.Insert({.Nick = n, .Account = "acct", .Modes = "o"}));
  }
  isupport::ISupport is;
  List list{is};
};

TEST_P(ListSteadyState, PatchOfAKnownAccountAllocatesNothing) {
  UserPatch patch{.Account = "acct"};
  Meter m;
  for (int k = 0; k < 10; ++k) ASSERT_TRUE(list.Patch(GetParam().sender, patch));
  EXPECT_EQ(m.Count(), 0u);
}

TEST_P(ListSteadyState, MessageFromAllocatesNothing) {
  std::string prefixed;
  prefixed.reserve(64);
  Meter m;
  for (int k = 0; k < 10; ++k) ASSERT_TRUE(list.MessageFrom(GetParam().sender, "acct", prefixed));
  EXPECT_EQ(m.Count(), 0u);
  EXPECT_EQ(prefixed[0], '@');
}

std::vector<std::string> manyUnusual() {
  // Each folds differently from its lower-casing, and is too long for a
  // short-string buffer.
  std::vector<std::string> out;
  for (int k = 0; k < 1000; ++k)
    out.push_back(
        "\xC3\x9F"
        "unusual_member_" +
        std::to_string(k));
  out.push_back("plain");
  out.push_back("a_rather_long_plain_nick_over_sixteen");
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ListSteadyState,
                         ::testing::Values(SteadyCase{"ShortNick", {"alice", "bob"}, "ALICE"},
                                           SteadyCase{"LongNick",
                                                      {"a_rather_long_plain_nick_over_sixteen"},
                                                      "A_RATHER_LONG_PLAIN_NICK_OVER_SIXTEEN"},
                                           SteadyCase{"ShortUnusualNick",
                                                      {"\xC3\x9F"
                                                       "a",
                                                       "ssb"},
                                                      "\xC3\x9F"
                                                      "A"},
                                           SteadyCase{"PlainAmongUnusual", manyUnusual(), "plain"},
                                           SteadyCase{"LongPlainAmongUnusual", manyUnusual(),
                                                      "a_rather_long_plain_nick_over_sixteen"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace irc::list
