#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "irc/clock.hpp"

namespace irc::testing {

// A clock that moves only when the test advances it; Advance runs every call
// that has come due, in deadline order, on the advancing thread.
class FakeClock final : public Clock {
 public:
  time_point Now() override;
  std::uint64_t Schedule(time_point deadline, std::function<void()> fn) override;
  void Unschedule(std::uint64_t id) override;

  void Advance(duration d);
  // The number of calls scheduled and not yet due (the client's tick is one).
  int Sleepers() const;

 private:
  mutable std::mutex mutex;
  time_point now{duration(1'000'000'000'000)};  // far from the zero time
  std::uint64_t lastId = 0;
  std::multimap<time_point, std::pair<std::uint64_t, std::function<void()>>> due;
};

}  // namespace irc::testing
