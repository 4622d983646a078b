#include "irc/protocol/msgids.hpp"

#include <gtest/gtest.h>

#include <string>

namespace irc::detail {
namespace {

TEST(MsgIDs, PerTargetAndBounded) {
  MsgIDs ids;
  EXPECT_FALSE(ids.Seen("#a", "m1"));
  EXPECT_TRUE(ids.Seen("#a", "m1"));
  EXPECT_FALSE(ids.Seen("#b", "m1")) << "another target's copy is news";
  EXPECT_FALSE(ids.Seen("#a", ""));
  EXPECT_FALSE(ids.Seen("#a", "")) << "no ID is never a duplicate";

  // The last PerTarget IDs are kept: the oldest falls out.
  for (std::size_t i = 0; i < MsgIDs::PerTarget; ++i) ids.Seen("#c", "id" + std::to_string(i));
  EXPECT_TRUE(ids.Seen("#c", "id0"));
  EXPECT_FALSE(ids.Seen("#c", "new"));  // the oldest, id0, falls out
  EXPECT_TRUE(ids.Seen("#c", "id1"));
  EXPECT_FALSE(ids.Seen("#c", "id0"));
  EXPECT_TRUE(ids.Seen("#c", "id999"));

  ids.Forget("#a");
  EXPECT_FALSE(ids.Seen("#a", "m1"));
}

TEST(MsgIDs, TargetsBoundedOldestForgottenFirst) {
  MsgIDs ids;
  for (std::size_t i = 0; i < MsgIDs::MaxTargets; ++i) ids.Seen("t" + std::to_string(i), "x");
  ids.Seen("t0", "y");  // t0 touched last: t1 is now the oldest
  ids.Seen("extra", "x");
  EXPECT_EQ(ids.Targets(), MsgIDs::MaxTargets);
  EXPECT_TRUE(ids.Seen("t0", "x"));
  EXPECT_FALSE(ids.Seen("t1", "x")) << "forgotten";
}

}  // namespace
}  // namespace irc::detail
