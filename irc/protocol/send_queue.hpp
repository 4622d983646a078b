#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "irc/clock.hpp"
#include "irc/ring.hpp"

namespace irc::detail {

// The rate-limited send queue: lines leave in order, at most `rate` per
// one-second window. A window opened by a line that did not wait lets
// rate - 1 lines through, that line included (with rate 1 only that line);
// the line that finds none left waits for the rest of the second, and the
// window after a wait starts at the time read before it. What waits beyond
// the queue's nominal size waits in order, in the same queue.
//
// Single-threaded (the client's strand); time and waiting come from the
// caller, so the queue knows nothing of sockets or timers.
class SendQueue {
 public:
  struct Line {
    std::string text;
    std::function<void()> sent;  // called once the line has left; may be empty
  };
  using Now = std::function<Clock::time_point()>;
  // Calls fn once at the time given; a later call replaces an earlier one.
  using Wake = std::function<void(Clock::time_point, std::function<void()>)>;
  using Write = std::function<void(Line&)>;

  SendQueue(std::int64_t rate, Now now, Wake wake, Write write);

  void Push(Line line);
  // The bytes of the lines waiting, each with its CR LF.
  std::size_t Bytes() const { return bytes; }

 private:
  void pump();
  void writeOne();

  const std::int64_t rate;
  Now now;
  Wake wake;
  Write write;
  Ring<Line> lines;
  std::size_t bytes = 0;
  std::int64_t allowance;
  Clock::time_point windowStart{};
  bool windowOpened = false;  // against the zero time the elapsed time is "for ever"
  bool waiting = false;
};

}  // namespace irc::detail
