#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace irc {

// The client's source of monotonic time, behind a seam so that tests can drive
// the 30-second tick, the send rate and the keep-alive without sleeping.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Waits on cv (with lock held by lk) until pred() is true, the stop token is
  // triggered, or this clock reaches deadline. Returns pred().
  virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                         std::stop_token st, time_point deadline,
                         const std::function<bool()>& pred) = 0;
  // Sleeps until this clock reaches deadline or the stop token is triggered.
  virtual void SleepUntil(time_point deadline, std::stop_token st) = 0;

  // The real steady clock, shared by every client that has no other.
  static std::shared_ptr<Clock> Real();
};

}  // namespace irc
