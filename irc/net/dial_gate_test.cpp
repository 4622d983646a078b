#include "irc/net/dial_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace irc::detail {
namespace {

TEST(DialGate, BoundsWhatIsInFlightAndStartsTheWaitingInOrder) {
  DialGate gate(2);
  std::vector<int> started;
  for (int i = 0; i < 5; ++i) gate.Acquire([&started, i] { started.push_back(i); });
  EXPECT_EQ(started, (std::vector<int>{0, 1}));
  EXPECT_EQ(gate.InFlight(), 2u);
  EXPECT_EQ(gate.Waiting(), 3u);
  gate.Release();  // 0 ends: 2 takes its slot
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(gate.InFlight(), 2u);
  gate.Release();
  gate.Release();
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4}));
  gate.Release();
  gate.Release();
  EXPECT_EQ(gate.InFlight(), 0u);
  gate.Release();  // one too many frees nothing it does not hold
  EXPECT_EQ(gate.InFlight(), 0u);
}

TEST(DialGate, UnboundedStartsEverythingAtOnce) {
  DialGate gate;
  int started = 0;
  for (int i = 0; i < 100; ++i) gate.Acquire([&] { ++started; });
  EXPECT_EQ(started, 100);
  EXPECT_EQ(gate.Waiting(), 0u);
}

}  // namespace
}  // namespace irc::detail
