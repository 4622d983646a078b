#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "irc/clock.hpp"
#include "irc/event.hpp"

namespace irc::detail {

// now + wait, or the end of time when that lies beyond it: a wait of
// centuries must neither overflow nor come round to the past.
inline Clock::time_point After(Clock::time_point now, std::chrono::milliseconds wait) {
  const auto room = Clock::time_point::max() - now;
  if (wait >= std::chrono::duration_cast<std::chrono::milliseconds>(room)) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(wait);
}

// What the protocol's concerns hand to the connection around them: lines to
// send, events to emit and the effects they need. The client's core
// implements it on its strand; a test or a fuzzer may implement it with
// vectors. No call blocks or fails: where a line cannot go, the core says so
// with an event of its own.
class SessionSink {
 public:
  // The deadlines the concerns keep, one each.
  enum class Deadline { Sasl, Ping, Registration };

  // Sends a line through the rate-limited queue; sent, when given, is called
  // once the line has left it.
  virtual void QueueLine(std::string line, std::function<void()> sent) = 0;
  // Emits an event of the client's own, handled after the one in hand.
  virtual void EmitEvent(Event event) = 0;
  // Ends this connection, as the client's own doing, for one to address;
  // done is called once that dial has ended, whether or not it connected (a
  // failure is the core's "error.dial").
  virtual void Redial(std::string address, bool tls, std::function<void()> done) = 0;
  // Sends a line at once, ahead of the queue and past its rate limit.
  virtual void SendNow(std::string_view line) = 0;
  // Ends the session with this QUIT as the client's own doing, as Quit does:
  // no reconnection follows.
  virtual void Quit(std::string line) = 0;
  // Arms a concern's deadline, replacing the one armed before, or cancels it
  // (nullopt). When it passes, the core tells that concern (its Expired).
  virtual void Arm(Deadline which, std::optional<Clock::time_point> at) = 0;

 protected:
  ~SessionSink() = default;
};

}  // namespace irc::detail
