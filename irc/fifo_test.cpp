/*
 * Checks order, blocking and wake-up of the FIFO with real threads. A blocked call runs in a
 * thread of its own that sets an atomic when it returns; after a short sleep the flag must be
 * unchanged, and after the event that should free it the thread is joined. A missed wake-up
 * therefore shows as a hang, not as a failed check.
 */
#include "irc/fifo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "irc/testing/fake_clock.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(Fifo, PushNoWaitGoesBeyondCapacityInOrder) {
  Fifo<int> f(4);
  for (int i = 0; i < 10; ++i) f.PushNoWait(i);
  EXPECT_EQ(f.Size(), 10u);
  std::stop_source ss;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(f.Pop(ss.get_token()), i);
}

TEST(Fifo, PushWaitsWhileFullAndGivesUpOnStop) {
  Fifo<int> f(2);
  std::stop_source ss;
  ASSERT_TRUE(f.Push(1, ss.get_token()));
  ASSERT_TRUE(f.Push(2, ss.get_token()));
  std::atomic<bool> pushed{false};
  std::jthread producer([&] { pushed = f.Push(3, ss.get_token()); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed);
  // With capacity 2 producers wake at one item, so a single Pop is enough.
  EXPECT_EQ(f.Pop(ss.get_token()), 1);
  producer.join();
  EXPECT_TRUE(pushed);

  // Full again: a stop ends the wait and drops the item.
  std::stop_source stop;
  // Starts at -1 to tell a Push that has not returned from one that returned false, which is
  // stored as 0.
  std::atomic<int> result{-1};
  std::jthread blocked([&] { result = f.Push(4, stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result, -1);
  stop.request_stop();
  blocked.join();
  EXPECT_EQ(result, 0);
  // Items 2 and 3 remain; the 4 was dropped.
  EXPECT_EQ(f.Size(), 2u);
}

// The limit of 10 is independent of the capacity of 4: nine pops leave 11 and the wait goes on,
// the tenth leaves 10 and ends it.
TEST(Fifo, WaitAtMostHoldsAProducerUntilTheConsumerCatchesUp) {
  Fifo<int> f(4);
  for (int i = 0; i < 20; ++i) f.PushNoWait(i);
  std::stop_source ss;
  std::atomic<bool> released{false};
  std::jthread reader([&] {
    f.WaitAtMost(10, ss.get_token());
    released = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(released);
  for (int i = 0; i < 9; ++i) f.Pop(ss.get_token());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(released) << "11 still queued";
  f.Pop(ss.get_token());
  reader.join();
  EXPECT_TRUE(released);
}

TEST(Fifo, ItemsTakenInABatchCountUntilReleased) {
  Fifo<int> f(4);
  FakeClock clock;
  std::stop_source ss;
  for (int i = 0; i < 4; ++i) f.PushNoWait(i);
  std::vector<int> got;
  // One item stays queued and three are held, so the size is still 4. The deadline plays no part,
  // as items are already there.
  ASSERT_TRUE(f.PopAllUntil(clock, ss.get_token(), clock.Now() + 1h, got, 3));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(f.Size(), 4u) << "taken but not released";

  std::atomic<bool> pushed{false}, below{false};
  std::jthread producer([&] { pushed = f.Push(9, ss.get_token()); });
  std::jthread reader([&] { below = f.WaitAtMost(1, ss.get_token()); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed);
  EXPECT_FALSE(below);
  f.Release();
  f.Release();  // two of four left: half the capacity wakes the producer
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_FALSE(below) << "3 counted";
  // Item 3, the new 9 and one held item were counted; this leaves 2. Taking the rest only moves
  // them from queued to held, so the reader, waiting for 1, needs the next Release.
  f.Release();
  std::vector<int> rest;
  ASSERT_TRUE(f.PopAllUntil(clock, ss.get_token(), clock.Now() + 1h, rest, 100));
  EXPECT_EQ(rest, (std::vector<int>{3, 9}));
  f.Release();
  reader.join();
  EXPECT_TRUE(below);
  f.Release();
  EXPECT_EQ(f.Size(), 0u);
}

// Each value carries its producer: v / 20000 gives the thread, and values from one thread must
// rise. Odd items wait for room and even ones do not, so both ways of pushing mix in one sequence.
TEST(Fifo, ManyProducersOneConsumerLoseNothing) {
  Fifo<int> f(8);
  std::stop_source ss;
  constexpr int perProducer = 20000;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i) {
        if (i % 2)
          f.Push(p * perProducer + i, ss.get_token());
        else
          f.PushNoWait(p * perProducer + i);
      }
    });
  std::vector<int> last(4, -1);
  for (int n = 0; n < 4 * perProducer; ++n) {
    // The stop is never requested, so Pop returns only with an item and can be dereferenced.
    int v = *f.Pop(ss.get_token());
    int p = v / perProducer;
    ASSERT_GT(v, last[p]) << "one producer's items stay in order";
    last[p] = v;
  }
  EXPECT_EQ(f.Size(), 0u);
}

}  // namespace
}  // namespace irc
