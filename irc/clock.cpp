#include "irc/clock.hpp"

namespace irc {

namespace {

class RealClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }

  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::stop_token st,
                 time_point deadline, const std::function<bool()>& pred) override {
    return cv.wait_until(lk, st, deadline, pred);
  }

  void SleepUntil(time_point deadline, std::stop_token st) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_until(lk, st, deadline, [] { return false; });
  }
};

}  // namespace

std::shared_ptr<Clock> Clock::Real() {
  static const std::shared_ptr<Clock> real = std::make_shared<RealClock>();
  return real;
}

}  // namespace irc
