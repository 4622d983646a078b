#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace irc {

// The client's source of monotonic time and of its timers, behind a seam so
// that tests can drive the 30-second tick, the send rate, the keep-alive and
// every deadline without sleeping.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;  // a point on the steady clock's scale
  using duration = std::chrono::steady_clock::duration;      // the steady clock's tick

  virtual ~Clock() = default;
  // The current time; never goes back. Called from any thread.
  virtual time_point Now() = 0;
  // Calls fn once, on any thread, when this clock reaches deadline, unless
  // Unschedule(id) comes first. fn must not block.
  virtual std::uint64_t Schedule(time_point deadline, std::function<void()> fn) = 0;
  // Forgets a scheduled call; a call already begun still completes.
  virtual void Unschedule(std::uint64_t id) = 0;

  // The real steady clock, shared by every client that has no other. Clients
  // on it use the engine's own timers.
  static std::shared_ptr<Clock> Real();
};

}  // namespace irc
