#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "irc/clock.hpp"

namespace irc {

// A FIFO with a nominal capacity. Push waits while the FIFO holds `capacity`
// items or more; PushNoWait never waits: an item beyond the capacity waits in
// the same FIFO, in order, instead of in a task of its own.
//
// Wake-ups cost a system call, so they are only made when someone waits, and
// producers blocked on a full FIFO are woken in one batch once it has drained
// to half its capacity (or is empty), not after every item.
template <class T>
class Fifo {
 public:
  explicit Fifo(std::size_t capacity) : capacity(capacity), resume(capacity / 2) {}

  // Waits while full. Returns false (item dropped) once st is triggered.
  bool Push(T item, std::stop_token st) {
    std::unique_lock lk(mutex);
    if (items.size() >= capacity) {
      ++fullWaiters;
      bool ok = notFull.wait(lk, st, [&] { return items.size() < capacity; });
      --fullWaiters;
      if (!ok) return false;
    }
    items.push_back(std::move(item));
    bool wake = emptyWaiters > 0;
    lk.unlock();
    if (wake) notEmpty.notify_one();
    return true;
  }

  void PushNoWait(T item) {
    std::unique_lock lk(mutex);
    items.push_back(std::move(item));
    bool wake = emptyWaiters > 0;
    lk.unlock();
    if (wake) notEmpty.notify_one();
  }

  // Waits for an item until st is triggered or clock reaches deadline.
  std::optional<T> PopUntil(Clock& clock, std::stop_token st, Clock::time_point deadline) {
    std::unique_lock lk(mutex);
    if (items.empty()) {
      ++emptyWaiters;
      bool ok = clock.WaitUntil(notEmpty, lk, st, deadline, [&] { return !items.empty(); });
      --emptyWaiters;
      if (!ok) return std::nullopt;
    }
    return take(lk);
  }

  std::optional<T> Pop(std::stop_token st) {
    std::unique_lock lk(mutex);
    if (items.empty()) {
      ++emptyWaiters;
      bool ok = notEmpty.wait(lk, st, [&] { return !items.empty(); });
      --emptyWaiters;
      if (!ok) return std::nullopt;
    }
    return take(lk);
  }

  // Waits while more than `limit` items are queued (a producer's back-pressure).
  // Returns false once st is triggered.
  bool WaitAtMost(std::size_t limit, std::stop_token st) {
    std::unique_lock lk(mutex);
    if (items.size() <= limit) return true;
    ++limitWaiters;
    if (limit < lowestLimit) lowestLimit = limit;
    bool ok = notFull.wait(lk, st, [&] { return items.size() <= limit; });
    if (--limitWaiters == 0) lowestLimit = npos;
    return ok;
  }

  std::size_t Size() const {
    std::lock_guard lk(mutex);
    return items.size();
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  T take(std::unique_lock<std::mutex>& lk) {
    T item = std::move(items.front());
    items.pop_front();
    std::size_t n = items.size();
    bool wake = (fullWaiters > 0 && (n <= resume || n == 0)) || (limitWaiters > 0 && n <= lowestLimit);
    lk.unlock();
    if (wake) notFull.notify_all();
    return item;
  }

  const std::size_t capacity;
  const std::size_t resume;  // producers blocked on a full FIFO wake at this size
  mutable std::mutex mutex;
  std::condition_variable_any notEmpty;
  std::condition_variable_any notFull;
  std::deque<T> items;
  int emptyWaiters = 0;
  int fullWaiters = 0;
  int limitWaiters = 0;
  std::size_t lowestLimit = npos;
};

}  // namespace irc
