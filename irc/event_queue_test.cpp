#include "irc/event_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace irc::detail {
namespace {

using namespace std::chrono_literals;

EventPtr Numbered(int i) { return std::make_shared<Event>(NewEvent("test", std::to_string(i))); }

// Takes the inbox into the queue and pops everything, as the strand does.
std::vector<std::string> Handle(EventQueue& q) {
  // Offer has already counted these events, so moving them into the ring must leave the total as
  // it was.
  q.TakeInbox([&](EventPtr e) { q.Push(std::move(e)); });
  std::vector<std::string> verbs;
  while (!q.Empty()) {
    verbs.push_back(q.Pop()->Verb());
    // Pop leaves the count alone; without this call Pending would never drop and emitters would
    // stay blocked.
    q.Released();
  }
  return verbs;
}

TEST(EventQueue, OffersWaitInOrderAndOnlyTheFirstAsksForATake) {
  EventQueue q;
  EXPECT_TRUE(q.Offer(Numbered(1)));
  EXPECT_FALSE(q.Offer(Numbered(2))) << "a take is already on its way";
  q.Push(Numbered(0));  // the strand's own event, queued before the take
  EXPECT_EQ(q.Pending(), 3u);
  EXPECT_EQ(Handle(q), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(q.Pending(), 0u);
  EXPECT_TRUE(q.Offer(Numbered(3))) << "after a take the next offer asks again";
}

TEST(EventQueue, AFullQueueHoldsEmittersUntilHalfIsHandled) {
  EventQueue q;
  std::atomic<bool> stop{false};
  for (std::size_t i = 0; i < EventQueue::Capacity; ++i) q.Push(Numbered(int(i)));
  auto waiter = std::async(std::launch::async, [&] {
    q.WaitForSpace(stop);
    return q.Pending();
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "full: the emitter waits";
  // Stops one short, with Capacity / 2 + 1 pending. There is room by now, but Released has not
  // notified yet, so the waiter sleeps on.
  for (std::size_t i = 0; i < EventQueue::Capacity / 2 - 1; ++i) {
    q.Pop();
    q.Released();
  }
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "not yet half empty";
  q.Pop();
  q.Released();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), EventQueue::Capacity / 2);
}

TEST(EventQueue, TheClientsEndReleasesWaitingEmitters) {
  EventQueue q;
  std::atomic<bool> stop{false};
  for (std::size_t i = 0; i < EventQueue::Capacity + 10; ++i) q.Offer(Numbered(int(i)));
  auto waiter = std::async(std::launch::async, [&] { q.WaitForSpace(stop); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  // Set before Clear, whose notify makes the waiter check again. The events are still in the
  // inbox, so Clear takes none off the count and only the flag can end the wait.
  stop = true;
  q.Clear();
  EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);
}

TEST(EventQueue, OnlyEventsNobodyHoldsAreReused) {
  EventQueue q;
  EventPtr kept = q.Take();
  EventPtr held = kept;
  Event* const address = kept.get();
  q.Push(Numbered(0));  // something waits, so spares are kept
  q.Recycle(std::move(kept));
  EXPECT_NE(q.Take().get(), address) << "a handler still holds it";
  // The refused Recycle left kept unmoved. This assignment drops that reference, so the use count
  // falls to one.
  kept = std::move(held);
  q.Recycle(std::move(kept));
  EXPECT_EQ(q.Take().get(), address);
}

// Events emitted while others wait are recycled too; a client fed only by
// Emit never takes them back, so the spares stay few however many pass.
TEST(EventQueue, SparesStayFewWhileEventsWait) {
  EventQueue q;
  for (int i = 0; i < 10000; ++i) q.Push(Numbered(i));
  while (!q.Empty()) {
    EventPtr e = q.Pop();
    q.Recycle(std::move(e));
    q.Released();
  }
  EXPECT_LE(q.Spares(), EventQueue::MaxSpares);
  EXPECT_GE(q.Spares(), 1u) << "spares are still kept";
}

// Many threads offering while the strand takes: every event arrives once and
// each thread's events in the order it offered them (run under TSan too).
TEST(EventQueue, ConcurrentOffersKeepEachThreadsOrder) {
  constexpr int threads = 4, each = 2000;
  EventQueue q;
  std::atomic<int> takes{0};
  std::vector<std::thread> emitters;
  for (int t = 0; t < threads; ++t)
    emitters.emplace_back([&, t] {
      for (int i = 0; i < each; ++i)
        if (q.Offer(std::make_shared<Event>(NewEvent(std::to_string(t), std::to_string(i))))) takes.fetch_add(1);
    });
  std::vector<int> next(threads, 0);
  int seen = 0;
  while (seen < threads * each) {
    q.TakeInbox([&](EventPtr e) {
      const int t = std::stoi(e->Kind());
      // A lost, repeated or reordered event breaks this running count for its thread.
      EXPECT_EQ(std::stoi(e->Verb()), next[t]++);
      ++seen;
    });
    std::this_thread::yield();
  }
  for (auto& e : emitters) e.join();
  EXPECT_GE(takes.load(), 1);
}

}  // namespace
}  // namespace irc::detail
