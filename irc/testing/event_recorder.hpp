#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "irc/client.hpp"

namespace irc::testing {

// Records every event a client handles (a copy, taken when the handler runs)
// and lets a test wait for events by name, in order.
class EventRecorder {
 public:
  Handler Handle() {
    return [this](Event& e, Client&) {
      std::lock_guard lk(mutex);
      events.push_back(std::make_shared<Event>(e));
      cv.notify_all();
    };
  }

  // The next recorded event named `name` after the last one returned by Next;
  // null on timeout.
  std::shared_ptr<Event> Next(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lk(mutex);
    std::shared_ptr<Event> found;
    cv.wait_for(lk, timeout, [&] {
      for (; cursor < events.size(); ++cursor) {
        if (events[cursor]->Name() == name) {
          found = events[cursor++];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits until an event named `name` is recorded after the last one Next
  // returned, leaving Next's place as it is; false on timeout.
  bool Await(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lk(mutex);
    return cv.wait_for(lk, timeout, [&] {
      for (std::size_t i = cursor; i < events.size(); ++i)
        if (events[i]->Name() == name) return true;
      return false;
    });
  }
  // The names of the events recorded after the last one Next returned.
  std::vector<std::string> Unread() const {
    std::lock_guard lk(mutex);
    std::vector<std::string> out;
    for (std::size_t i = cursor; i < events.size(); ++i) out.push_back(events[i]->Name());
    return out;
  }
  std::vector<std::string> Names() const {
    std::lock_guard lk(mutex);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e->Name());
    return out;
  }

  std::vector<std::shared_ptr<Event>> All() const {
    std::lock_guard lk(mutex);
    return events;
  }

 private:
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Event>> events;
  std::size_t cursor = 0;
};

}  // namespace irc::testing
