#pragma once

#include <atomic>
#include <mutex>

#include "irc/clock.hpp"

namespace irc::testing {

// A clock that moves only when the test advances it. Waiters poll it in short
// real-time steps, so Advance needs no registry of waiters.
class FakeClock final : public Clock {
 public:
  time_point Now() override;
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                 std::stop_token st, time_point deadline,
                 const std::function<bool()>& pred) override;
  void SleepUntil(time_point deadline, std::stop_token st) override;

  void Advance(duration d);
  // The number of threads currently waiting for a deadline on this clock.
  int Sleepers() const { return sleepers.load(); }

 private:
  std::atomic<duration::rep> now{1'000'000'000'000};  // far from the zero time
  std::atomic<int> sleepers{0};
};

}  // namespace irc::testing
