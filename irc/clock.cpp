#include "irc/clock.hpp"

#include <asio/steady_timer.hpp>
#include <map>
#include <mutex>

#include "irc/engine.hpp"
#include "irc/engine_access.hpp"

namespace irc {

namespace {

// Scheduled calls on the real clock run on the default engine; the client
// itself uses the engine's timers directly and never comes here.
class RealClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }

  std::uint64_t Schedule(time_point deadline, std::function<void()> fn) override {
    auto timer = std::make_shared<asio::steady_timer>(detail::EngineAccess::Executor(*Engine::Default()));
    std::lock_guard lk(mutex);
    const std::uint64_t id = ++lastId;
    timers.emplace(id, timer);
    timer->expires_at(deadline);
    timer->async_wait([this, id, fn = std::move(fn)](std::error_code ec) {
      {
        std::lock_guard lk(mutex);
        timers.erase(id);
      }
      if (!ec) fn();
    });
    return id;
  }

  void Unschedule(std::uint64_t id) override {
    std::lock_guard lk(mutex);
    if (auto it = timers.find(id); it != timers.end()) {
      it->second->cancel();
      timers.erase(it);
    }
  }

 private:
  std::mutex mutex;
  std::uint64_t lastId = 0;
  std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> timers;
};

}  // namespace

std::shared_ptr<Clock> Clock::Real() {
  static const std::shared_ptr<Clock> real = std::make_shared<RealClock>();
  return real;
}

}  // namespace irc
