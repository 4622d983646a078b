#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "irc/clock.hpp"

namespace irc {

// A FIFO with a nominal capacity. Push waits while the FIFO holds `capacity`
// items or more; PushNoWait never waits: an item beyond the capacity waits in
// the same FIFO, in order, instead of in a task of its own.
//
// Wake-ups cost a system call, so they are only made when someone waits, and
// producers blocked on a full FIFO are woken in one batch once it has drained
// to half its capacity (or is empty), not after every item.
//
// A consumer may take everything queued at once (PopAllUntil) to lock once per
// batch rather than once per item. Taken items still count as queued, for the
// capacity and for WaitAtMost, until the consumer calls Release for each one
// it has finished with.
template <class T>
class Fifo {
 public:
  explicit Fifo(std::size_t capacity) : capacity(capacity), resume(capacity / 2) {}

  // Waits while full. Returns false (item dropped) once st is triggered.
  bool Push(T item, std::stop_token st) {
    std::unique_lock lk(mutex);
    if (size() >= capacity) {
      lk.unlock();
      // Like the sleepers, resume once half the room is free, so that pushes
      // come in runs rather than alternating with the consumer item by item.
      spin([&] { return quickSize() <= resume || st.stop_requested(); });
      relock(lk);
    }
    if (size() >= capacity) {
      ++fullWaiters;
      sleepers.fetch_add(1);
      bool ok = notFull.wait(lk, st, [&] { return size() < capacity; });
      sleepers.fetch_sub(1);
      --fullWaiters;
      if (!ok) return false;
    }
    items.push_back(std::move(item));
    queued.store(items.size(), std::memory_order_relaxed);
    bool wake = emptyWaiters > 0;
    lk.unlock();
    if (wake) notEmpty.notify_one();
    return true;
  }

  void PushNoWait(T item) {
    std::unique_lock lk(mutex);
    items.push_back(std::move(item));
    queued.store(items.size(), std::memory_order_relaxed);
    bool wake = emptyWaiters > 0;
    lk.unlock();
    if (wake) notEmpty.notify_one();
  }

  // PushNoWait for every item of batch, in order, under one lock; empties batch.
  template <class Container>
  void PushAllNoWait(Container& batch) {
    std::unique_lock lk(mutex);
    for (auto& item : batch) items.push_back(std::move(item));
    queued.store(items.size(), std::memory_order_relaxed);
    bool wake = emptyWaiters > 0;
    lk.unlock();
    batch.clear();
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

  // Waits like PopUntil, then moves up to max queued items to the end of out.
  // False when nothing was taken.
  template <class Container>
  bool PopAllUntil(Clock& clock, std::stop_token st, Clock::time_point deadline, Container& out,
                   std::size_t max) {
    std::unique_lock lk(mutex);
    if (items.empty()) {
      lk.unlock();
      spin([&] { return queued.load(std::memory_order_relaxed) != 0 || st.stop_requested(); });
      relock(lk);
    }
    if (items.empty()) {
      ++emptyWaiters;
      bool ok = clock.WaitUntil(notEmpty, lk, st, deadline, [&] { return !items.empty(); });
      --emptyWaiters;
      if (!ok) return false;
    }
    std::size_t n = items.size() < max ? items.size() : max;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items.front()));
      items.pop_front();
    }
    queued.store(items.size(), std::memory_order_relaxed);
    held.fetch_add(n);
    bool wake = shouldWake();
    lk.unlock();
    if (wake) notFull.notify_all();
    return true;
  }

  // The consumer has finished with one item taken by PopAllUntil.
  void Release() {
    held.fetch_sub(1);
    // Both sides use sequentially consistent operations: either a producer
    // about to sleep sees the smaller count, or this sees the sleeper and
    // takes the lock, which the sleeper holds until it waits.
    if (sleepers.load() == 0) return;
    std::unique_lock lk(mutex);
    bool wake = shouldWake();
    lk.unlock();
    if (wake) notFull.notify_all();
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
    if (size() <= limit) return true;
    lk.unlock();
    spin([&] { return quickSize() <= limit || st.stop_requested(); });
    relock(lk);
    if (size() <= limit) return true;
    ++limitWaiters;
    sleepers.fetch_add(1);
    if (limit < lowestLimit) lowestLimit = limit;
    bool ok = notFull.wait(lk, st, [&] { return size() <= limit; });
    sleepers.fetch_sub(1);
    if (--limitWaiters == 0) lowestLimit = npos;
    return ok;
  }

  // Queued items, those taken but not released included.
  std::size_t Size() const {
    std::lock_guard lk(mutex);
    return size();
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  T take(std::unique_lock<std::mutex>& lk) {
    T item = std::move(items.front());
    items.pop_front();
    queued.store(items.size(), std::memory_order_relaxed);
    bool wake = shouldWake();
    lk.unlock();
    if (wake) notFull.notify_all();
    return item;
  }

  std::size_t size() const { return items.size() + held.load(); }  // lock held
  std::size_t quickSize() const {  // without the lock, may be stale
    return queued.load(std::memory_order_relaxed) + held.load(std::memory_order_relaxed);
  }

  // Waits a little for ready() before the caller sleeps on a condition
  // variable: a producer and a consumer on cores of their own then hand
  // items over without a system call each way. The caller re-checks under
  // the lock.
  template <class Ready>
  static void spin(Ready ready) {
    for (int i = 0; i < spinLimit; ++i) {
      if (ready()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#else
      std::this_thread::yield();
#endif
    }
  }
  static constexpr int spinLimit = 2000;

  // The other side has just published under the lock and is about to let go
  // of it: a short try beats sleeping on the mutex, which would cost both
  // sides a system call.
  static void relock(std::unique_lock<std::mutex>& lk) {
    for (int i = 0; i < 64; ++i) {
      if (lk.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    lk.lock();
  }

  bool shouldWake() const {  // lock held
    std::size_t n = size();
    return (fullWaiters > 0 && (n <= resume || n == 0)) || (limitWaiters > 0 && n <= lowestLimit);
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
  std::atomic<std::size_t> queued{0};  // items.size(), for spinning without the lock
  std::atomic<std::size_t> held{0};  // taken by PopAllUntil, not yet released
  std::atomic<int> sleepers{0};      // fullWaiters + limitWaiters, readable without the lock
};

}  // namespace irc
