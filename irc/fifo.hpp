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
template <class T>
class Fifo {
 public:
  explicit Fifo(std::size_t capacity) : capacity(capacity) {}

  // Waits while full. Returns false (item dropped) once st is triggered.
  bool Push(T item, std::stop_token st) {
    std::unique_lock lk(mutex);
    if (!notFull.wait(lk, st, [&] { return items.size() < capacity; })) return false;
    items.push_back(std::move(item));
    lk.unlock();
    notEmpty.notify_one();
    return true;
  }

  void PushNoWait(T item) {
    {
      std::lock_guard lk(mutex);
      items.push_back(std::move(item));
    }
    notEmpty.notify_one();
  }

  // Waits for an item until st is triggered or clock reaches deadline.
  std::optional<T> PopUntil(Clock& clock, std::stop_token st, Clock::time_point deadline) {
    std::unique_lock lk(mutex);
    if (!clock.WaitUntil(notEmpty, lk, st, deadline, [&] { return !items.empty(); }))
      return std::nullopt;
    T item = std::move(items.front());
    items.pop_front();
    bool wake = items.size() < capacity || items.size() <= lowWater;
    lk.unlock();
    if (wake) notFull.notify_all();
    return item;
  }

  std::optional<T> Pop(std::stop_token st) {
    std::unique_lock lk(mutex);
    if (!notEmpty.wait(lk, st, [&] { return !items.empty(); })) return std::nullopt;
    T item = std::move(items.front());
    items.pop_front();
    bool wake = items.size() < capacity || items.size() <= lowWater;
    lk.unlock();
    if (wake) notFull.notify_all();
    return item;
  }

  // Waits while more than `limit` items are queued (a producer's back-pressure).
  // Returns false once st is triggered.
  bool WaitAtMost(std::size_t limit, std::stop_token st) {
    std::unique_lock lk(mutex);
    if (items.size() <= limit) return true;
    lowWater = limit;
    return notFull.wait(lk, st, [&] { return items.size() <= limit; });
  }

  std::size_t Size() const {
    std::lock_guard lk(mutex);
    return items.size();
  }

 private:
  const std::size_t capacity;
  std::size_t lowWater = 0;
  mutable std::mutex mutex;
  std::condition_variable_any notEmpty;
  std::condition_variable_any notFull;
  std::deque<T> items;
};

}  // namespace irc
