// The send queue's timing, on a clock the test moves, without a client.
#include "irc/protocol/send_queue.hpp"

#include <gtest/gtest.h>

namespace irc::detail {
namespace {

using namespace std::chrono_literals;

// Pushes `count` lines at time 0 and returns, for each, the whole second it left at.
std::vector<int> leaveTimes(std::int64_t rate, int count) {
  Clock::time_point now{std::chrono::hours(1000)};
  const auto start = now;
  std::function<void()> pending;
  Clock::time_point pendingAt{};
  std::vector<int> left;
  SendQueue q(
      rate, [&] { return now; },
      [&](Clock::time_point at, std::function<void()> fn) {
        pendingAt = at;
        pending = std::move(fn);
      },
      [&](SendQueue::Line&) {
        left.push_back(int(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()));
      });
  for (int i = 0; i < count; ++i) q.Push({"PRIVMSG #c :" + std::to_string(i), nullptr});
  while (pending) {
    now = pendingAt;
    auto fn = std::move(pending);
    pending = nullptr;
    fn();
  }
  return left;
}

TEST(SendQueue, LinesLeaveInGroupsOfTheRate) {
  const struct {
    std::int64_t rate;
    std::vector<int> times;
  } cases[] = {
      {1, {0, 1, 1, 2, 2, 3, 3}},
      {2, {0, 1, 1, 2, 2, 3, 3}},
      {3, {0, 0, 1, 1, 1, 2, 2, 2, 3}},
      {5, {0, 0, 0, 0, 1, 1, 1, 1, 1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(leaveTimes(c.rate, int(c.times.size())), c.times) << "rate " << c.rate;
}

TEST(SendQueue, LinesLeaveInOrderAndSayWhenTheyLeft) {
  Clock::time_point now{std::chrono::hours(1)};
  std::vector<std::string> written;
  int sent = 0;
  SendQueue q(
      100, [&] { return now; }, [](Clock::time_point, std::function<void()>) { FAIL() << "no wait at rate 100"; },
      [&](SendQueue::Line& l) { written.push_back(l.text); });
  for (int i = 0; i < 50; ++i) q.Push({std::to_string(i), [&] { ++sent; }});
  ASSERT_EQ(written.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(written[std::size_t(i)], std::to_string(i));
  EXPECT_EQ(sent, 50);
  // Nothing is left waiting: the next line leaves at once.
  q.Push({"after", nullptr});
  EXPECT_EQ(written.back(), "after");
}

}  // namespace
}  // namespace irc::detail
