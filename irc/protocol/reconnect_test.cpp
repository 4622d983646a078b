#include "irc/protocol/reconnect.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace std::chrono_literals;
using irc::detail::ReconnectBackoff;

constexpr std::uint64_t noJitter = std::uint64_t(1) << 62;       // the middle of the draws
constexpr std::uint64_t lowest = 0;                              // -20 %
constexpr std::uint64_t highest = (std::uint64_t(1) << 63) - 1;  // just under +20 %

TEST(ReconnectBackoff, FiveFailedAttemptsThenReadiness) {
  ReconnectBackoff b(1s, 5s);
  struct Step {
    std::uint64_t draw;
    std::string text;
  } steps[] = {
      {noJitter, "in 1000ms, attempt 1"},                      // the minimum
      {lowest, "in 1600ms, attempt 2"},                        // 2s - 20 %
      {highest, "in 4800ms, attempt 3"},                       // 4s + 20 %, rounded
      {noJitter, "in 5000ms, attempt 4"},                      // 8s capped at the maximum
      {3 * (std::uint64_t(1) << 61), "in 5500ms, attempt 5"},  // still capped, + 10 %
  };
  for (const auto& s : steps) EXPECT_EQ(b.Next(s.draw).Text(), s.text);
  EXPECT_EQ(b.Attempts(), 5);
  b.Reset();
  EXPECT_EQ(b.Attempts(), 0);
  EXPECT_EQ(b.Next(noJitter).Text(), "in 1000ms, attempt 1");
  EXPECT_EQ(b.Next(noJitter).Text(), "in 2000ms, attempt 2");
}

TEST(ReconnectBackoff, JitterStaysWithinTwentyPercent) {
  std::mt19937_64 rng(7);
  for (auto [min, max] : std::initializer_list<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>>{
           {1s, 5min}, {500ms, 1min}, {3ms, 10ms}}) {
    ReconnectBackoff b(min, max);
    auto capped = min;
    std::int64_t below = 0, above = 0;
    for (int i = 0; i < 2000; ++i) {
      auto w = b.Next(rng() >> 1);
      // Rounding to whole milliseconds may cross a bound by half a millisecond.
      EXPECT_GE(w.Delay.count() * 10, capped.count() * 8 - 5) << i;
      EXPECT_LE(w.Delay.count() * 10, capped.count() * 12 + 5) << i;
      below += w.Delay < capped;
      above += w.Delay > capped;
      capped = std::min(capped * 2, max);
    }
    // Both directions are used, so the draw is not ignored.
    EXPECT_GT(below, 500);
    EXPECT_GT(above, 500);
  }
}

TEST(ReconnectBackoff, EdgesOfTheRange) {
  struct Case {
    std::chrono::milliseconds min, max;
    std::uint64_t draw;
    std::int64_t firstMs, secondMs;
  } cases[] = {
      {1ms, 1ms, lowest, 1, 1},  // 0.8ms rounds to 1, never 0
      {1ms, 1ms, highest, 1, 1},
      {0ms, 1s, noJitter, 1, 2},               // a minimum below 1ms counts as 1ms
      {2s, 1s, noJitter, 2000, 2000},          // a maximum below the minimum is the minimum
      {3ms, 1s, lowest, 2, 5},                 // 2.4 and 4.8 round to the nearest
      {5ms, 1s, 0x2000'0000'0000'0000, 5, 9},  // 5 * 0.9 = 4.5 rounds up
      {std::chrono::milliseconds::max() / 2, std::chrono::milliseconds::max(), highest,
       std::chrono::milliseconds::max().count() / 2 / 10 * 12, std::chrono::milliseconds::max().count()},
  };
  for (const auto& c : cases) {
    ReconnectBackoff b(c.min, c.max);
    auto first = b.Next(c.draw), second = b.Next(c.draw);
    EXPECT_NEAR(double(first.Delay.count()), double(c.firstMs), double(c.firstMs) * 1e-9) << c.min.count();
    EXPECT_NEAR(double(second.Delay.count()), double(c.secondMs), double(c.secondMs) * 1e-9) << c.min.count();
  }
}

TEST(ReconnectBackoff, DoublingSaturatesAtTheMaximumWithoutOverflow) {
  ReconnectBackoff b(1ms, std::chrono::milliseconds::max());
  std::chrono::milliseconds last{0};
  for (int i = 0; i < 100; ++i) {
    auto w = b.Next(noJitter);
    EXPECT_GE(w.Delay, last) << i;
    last = w.Delay;
  }
  EXPECT_EQ(last, std::chrono::milliseconds::max());
}

}  // namespace
