/*
 * Drives Batches with BATCH parameters already split and checks the outcome of each call and the
 * batches left open. Short sequences cover malformed and repeated lines, a nest of three shows how
 * a batch takes its history status from its parents, and the last two tests push past the bounds.
 * Each test starts from fresh Batches, since open batches and the once-only report carry over from
 * call to call.
 */
#include "irc/protocol/batches.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace irc::detail {
namespace {

using Outcome = Batches::Outcome;

// The views do not own their text: it must live until Handle returns, which copies what it keeps.
std::vector<std::string_view> Params(std::initializer_list<std::string_view> p) { return p; }

struct Step {
  std::vector<std::string_view> params;
  std::string_view batchTag;
  Outcome want;
};

TEST(Batches, OpensAndEnds) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t openAfter;
  };
  // A bare sign is under the two bytes Handle needs. A second "+a" leaves the first one open, so
  // that case ends with 1.
  const std::vector<Case> cases = {
      {"start and end",
       {{Params({"+a", "netsplit", "irc.x", "irc.y"}), "", Outcome::Opened}, {Params({"-a"}), "", Outcome::Closed}},
       0},
      {"end of a batch never opened", {{Params({"-zz"}), "", Outcome::Ignored}}, 0},
      {"start without a type", {{Params({"+a"}), "", Outcome::Ignored}}, 0},
      {"empty ref", {{Params({"+", "netsplit"}), "", Outcome::Ignored}, {Params({"-"}), "", Outcome::Ignored}}, 0},
      {"no sign", {{Params({"a", "netsplit"}), "", Outcome::Ignored}}, 0},
      {"no parameters", {{Params({}), "", Outcome::Ignored}}, 0},
      {"a ref open already",
       {{Params({"+a", "x"}), "", Outcome::Opened}, {Params({"+a", "y"}), "", Outcome::Ignored}},
       1},
      {"ended twice",
       {{Params({"+a", "x"}), "", Outcome::Opened},
        {Params({"-a"}), "", Outcome::Closed},
        {Params({"-a"}), "", Outcome::Ignored}},
       0},
  };
  for (const auto& c : cases) {
    Batches b;
    for (const auto& s : c.steps) EXPECT_EQ(b.Handle(s.params, s.batchTag), s.want) << c.name;
    EXPECT_EQ(b.Open(), c.openAfter) << c.name;
  }
}

TEST(Batches, KeepsTypeParamsAndTheChainOfParents) {
  Batches b;
  ASSERT_EQ(b.Handle(Params({"+outer", "labeled-response"}), ""), Outcome::Opened);
  ASSERT_EQ(b.Handle(Params({"+mid", "netsplit", "irc.a", "irc.b"}), "outer"), Outcome::Opened);
  ASSERT_EQ(b.Handle(Params({"+inner", "chathistory", "#c"}), "mid"), Outcome::Opened);
  // A parent that is not open: the batch is at the top level.
  ASSERT_EQ(b.Handle(Params({"+orphan", "netjoin"}), "nosuch"), Outcome::Opened);

  // The pointer holds until the next Handle, so it is read before "-mid" ends the batch.
  const OpenBatch* mid = b.Find("mid");
  ASSERT_NE(mid, nullptr);
  EXPECT_EQ(mid->Type, "netsplit");
  EXPECT_EQ(mid->Params, (std::vector<std::string>{"irc.a", "irc.b"}));
  EXPECT_EQ(mid->Parent, "outer");

  std::vector<std::string> refs;
  for (const OpenBatch* x : b.Chain("inner")) refs.push_back(x->Ref);
  EXPECT_EQ(refs, (std::vector<std::string>{"inner", "mid", "outer"}));
  EXPECT_EQ(b.Chain("orphan").size(), 1u);
  EXPECT_TRUE(b.Chain("nosuch").empty());
  EXPECT_TRUE(b.Chain("").empty());

  EXPECT_TRUE(b.Replayed("inner"));
  // History passes down, not up: mid holds a chathistory batch but is not inside one.
  EXPECT_FALSE(b.Replayed("mid"));
  EXPECT_FALSE(b.Replayed("nosuch"));

  // The parent ends first: the child stays open, its chain now shorter.
  ASSERT_EQ(b.Handle(Params({"-mid"}), "outer"), Outcome::Closed);
  // inner still names mid as its parent, and the walk stops where mid is not found; outer, though
  // open, is no longer reached.
  EXPECT_EQ(b.Chain("inner").size(), 1u);
}

TEST(Batches, ReplayTypes) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"chathistory", true}, {"znc.in/playback", true},   {"netsplit", false},
      {"netjoin", false},    {"labeled-response", false}, {"draft/multiline", false},
  };
  for (const auto& [type, replay] : cases) {
    Batches b;
    ASSERT_EQ(b.Handle(Params({"+r", type}), ""), Outcome::Opened);
    // "other" is no replay type, so a true answer for the child can come only from its parent.
    ASSERT_EQ(b.Handle(Params({"+child", "other"}), "r"), Outcome::Opened);
    EXPECT_EQ(b.Replayed("r"), replay) << type;
    EXPECT_EQ(b.Replayed("child"), replay) << type << ": inherited by a nested batch";
  }
}

TEST(Batches, BoundedAndReportedOncePerConnection) {
  Batches b;
  std::vector<std::string> refs;
  // With MaxOpen at 64, r0 to r63 fill the room, r64 gets the one report and r65 is ignored. Once
  // r0 has ended, the same r65 opens and brings the count back to 64.
  for (std::size_t i = 0; i < Batches::MaxOpen + 3; ++i) refs.push_back("r" + std::to_string(i));
  for (std::size_t i = 0; i < Batches::MaxOpen; ++i)
    ASSERT_EQ(b.Handle(Params({"+" + refs[i], "t"}), ""), Outcome::Opened);
  std::string plus = "+" + refs[Batches::MaxOpen];
  EXPECT_EQ(b.Handle(Params({plus, "t"}), ""), Outcome::Refused);
  plus = "+" + refs[Batches::MaxOpen + 1];
  EXPECT_EQ(b.Handle(Params({plus, "t"}), ""), Outcome::Ignored);
  EXPECT_EQ(b.Open(), Batches::MaxOpen);
  // Ending one makes room again; a start is then accepted silently.
  ASSERT_EQ(b.Handle(Params({"-r0"}), ""), Outcome::Closed);
  EXPECT_EQ(b.Handle(Params({plus, "t"}), ""), Outcome::Opened);

  b.Reset();
  EXPECT_EQ(b.Open(), 0u);
  // The sign is not part of the ref: 65 bytes after it are refused, 64 fit.
  const std::string longRef = "+" + std::string(Batches::MaxRefLength + 1, 'x');
  const std::string okRef = "+" + std::string(Batches::MaxRefLength, 'x');
  EXPECT_EQ(b.Handle(Params({longRef, "t"}), ""), Outcome::Refused) << "reported again on a new connection";
  EXPECT_EQ(b.Handle(Params({longRef, "t"}), ""), Outcome::Ignored);
  EXPECT_EQ(b.Handle(Params({okRef, "t"}), ""), Outcome::Opened);
}

TEST(Batches, HundredThousandUnmatchedStartsStayBounded) {
  Batches b;
  int refused = 0;
  for (int i = 0; i < 100000; ++i) {
    const std::string ref = "+" + std::to_string(i);
    // The comparison adds 1 or 0: refs 0 to 63 open, 64 is refused, and 65 to 99999 are ignored.
    refused += b.Handle(Params({ref, "netsplit", "a", "b"}), "") == Outcome::Refused;
  }
  EXPECT_EQ(b.Open(), Batches::MaxOpen);
  EXPECT_EQ(refused, 1);
}

}  // namespace
}  // namespace irc::detail
