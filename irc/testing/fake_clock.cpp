/*
 * Keeps a time that moves by Advance() alone and a map of calls ordered by deadline. Callbacks run
 * after the mutex is released, so they can call the clock again.
 */
#include "irc/testing/fake_clock.hpp"

#include <vector>

namespace irc::testing {

FakeClock::time_point FakeClock::Now() {
  std::lock_guard lk(mutex);
  return now;
}

std::uint64_t FakeClock::Schedule(time_point deadline, std::function<void()> fn) {
  std::unique_lock lk(mutex);
  const std::uint64_t id = ++lastId;
  // A deadline already reached runs fn before Schedule returns, so nothing is stored for this id.
  if (deadline <= now) {
    lk.unlock();
    fn();
    return id;
  }
  due.emplace(deadline, std::make_pair(id, std::move(fn)));
  return id;
}

void FakeClock::Unschedule(std::uint64_t id) {
  std::lock_guard lk(mutex);
  for (auto it = due.begin(); it != due.end(); ++it) {
    if (it->second.first == id) {
      due.erase(it);
      return;
    }
  }
}

void FakeClock::Advance(duration d) {
  std::vector<std::function<void()>> fire;
  {
    std::lock_guard lk(mutex);
    now += d;
    while (!due.empty() && due.begin()->first <= now) {
      // Once moved here, a call runs even if an earlier callback unschedules it.
      fire.push_back(std::move(due.begin()->second.second));
      due.erase(due.begin());
    }
  }
  for (auto& fn : fire) fn();
}

int FakeClock::Sleepers() const {
  std::lock_guard lk(mutex);
  return int(due.size());
}

}  // namespace irc::testing
