#include "irc/testing/fake_clock.hpp"

#include <thread>

namespace irc::testing {

namespace {
constexpr auto step = std::chrono::milliseconds(1);
}

FakeClock::time_point FakeClock::Now() { return time_point(duration(now.load())); }

bool FakeClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::stop_token st,
                          time_point deadline, const std::function<bool()>& pred) {
  ++sleepers;
  while (!pred() && !st.stop_requested() && Now() < deadline) cv.wait_for(lk, st, step, pred);
  --sleepers;
  return pred();
}

void FakeClock::SleepUntil(time_point deadline, std::stop_token st) {
  ++sleepers;
  while (!st.stop_requested() && Now() < deadline) std::this_thread::sleep_for(step);
  --sleepers;
}

void FakeClock::Advance(duration d) { now.fetch_add(d.count()); }

}  // namespace irc::testing
