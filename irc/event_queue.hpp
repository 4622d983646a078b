#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "irc/event.hpp"
#include "irc/ring.hpp"

namespace irc::detail {

// The events of one client that wait to be handled, in order, and what makes
// emitters wait: once Capacity events are pending (queued, on their way to
// the strand, or being handled), a caller that may wait does so until half
// of them are handled; beyond the capacity events still wait in order.
//
// The queue itself, the pool and TakeInbox belong to the client's strand.
// Offer and WaitForSpace may be called from any thread: events from other
// threads gather in an inbox, which the strand empties in one go, so a burst
// costs one wake-up of the strand instead of one per event.
class EventQueue {
 public:
  static constexpr std::size_t Capacity = 64;
  // Spare events kept for reuse while others wait: enough for the reader's
  // burst between two drains, and no more, since emitted events that are
  // handled come back here too while nothing takes spares but the reader.
  static constexpr std::size_t MaxSpares = 16;

  // --- The strand's side.
  void Push(EventPtr event) {
    pending.fetch_add(1);
    ring.Push(std::move(event));
  }
  bool Empty() const { return ring.Empty(); }
  EventPtr Pop() { return ring.Pop(); }
  // Counts an event handled at once, without passing through the queue.
  void Hold() { pending.fetch_add(1); }
  // n events were handled (or dropped): waiting emitters resume once half of
  // the capacity is free.
  void Released(std::size_t n = 1);
  // The events emitted and not yet handled, those still in the inbox included.
  std::size_t Pending() const { return pending.load(); }

  // An event to parse a line into: a spare one, or a new one.
  EventPtr Take();
  // Keeps a handled event for reuse when nobody else holds it.
  void Recycle(EventPtr&& event);
  std::size_t Spares() const { return pool.size(); }
  // Drops what is queued and the spares, and wakes every waiting emitter:
  // the client ended.
  void Clear();

  // Moves what other threads offered into the queue, in order, through
  // push(EventPtr), which may also drop it.
  template <class F>
  void TakeInbox(F&& push) {
    {
      std::lock_guard lk(inboxMutex);
      inbox.swap(inboxTaken);
      inboxPosted = false;
    }
    pending.fetch_sub(inboxTaken.size());
    for (EventPtr& e : inboxTaken) push(std::move(e));
    inboxTaken.clear();
    if (inboxTaken.capacity() > keepInbox) inboxTaken = {};  // a burst's storage is not kept
  }

  // --- Any thread.
  // Waits while the queue is full, until stop is set (and Clear wakes it).
  void WaitForSpace(const std::atomic<bool>& stop);
  // WaitForSpace for at most timeout; false when the queue is still full.
  bool WaitForSpaceFor(const std::atomic<bool>& stop, std::chrono::milliseconds timeout);
  // Adds an event to the inbox. True when the caller is to post TakeInbox to
  // the strand: the inbox had nothing waiting for a take.
  bool Offer(EventPtr event);

 private:
  static constexpr std::size_t resumeAt = Capacity / 2;
  static constexpr std::size_t poolKeep = 1;      // spare events kept while nothing waits
  static constexpr std::size_t keepInbox = 4096;  // inbox entries whose storage is kept

  Ring<EventPtr> ring;
  std::vector<EventPtr> pool;
  std::atomic<std::size_t> pending{0};

  std::mutex spaceMutex;
  std::condition_variable spaceCv;
  int spaceWaiters = 0;  // guarded by spaceMutex

  std::mutex inboxMutex;
  std::vector<EventPtr> inbox;       // guarded by inboxMutex
  bool inboxPosted = false;          // guarded by inboxMutex
  std::vector<EventPtr> inboxTaken;  // the strand's side of the swap, kept for its capacity
};

}  // namespace irc::detail
