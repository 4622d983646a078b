#pragma once

// The engine's bound on connection attempts in flight across its clients
// (EngineOptions::MaxDialsInFlight): a dial starts once it holds a slot, and
// gives it back when it ends, however it ends. Waiting dials start in the
// order they asked. Thread-safe: clients on different strands share it.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace irc::detail {

class DialGate {
 public:
  // 0: no bound; every dial starts at once.
  explicit DialGate(std::size_t limit = 0) : limit(limit) {}

  std::size_t Limit() const { return limit; }

  // Calls start once a slot is held: at once, on the calling thread, when
  // one is free; otherwise from the Release that frees one. start must not
  // block; it posts to its own strand.
  void Acquire(std::function<void()> start) {
    {
      std::lock_guard lk(mutex);
      if (limit != 0 && inFlight >= limit) {
        waiting.push_back(std::move(start));
        return;
      }
      ++inFlight;
    }
    start();
  }

  // Gives a slot back; the longest-waiting dial, if any, takes it.
  void Release() {
    std::function<void()> next;
    {
      std::lock_guard lk(mutex);
      if (waiting.empty()) {
        if (inFlight > 0) --inFlight;
        return;
      }
      next = std::move(waiting.front());
      waiting.pop_front();
    }
    next();
  }

  std::size_t InFlight() const {
    std::lock_guard lk(mutex);
    return inFlight;
  }
  std::size_t Waiting() const {
    std::lock_guard lk(mutex);
    return waiting.size();
  }

 private:
  const std::size_t limit;
  mutable std::mutex mutex;
  std::size_t inFlight = 0;
  std::deque<std::function<void()>> waiting;
};

}  // namespace irc::detail
