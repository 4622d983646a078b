// The waits between attempts to reconnect. Internal to the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace irc::detail {

// One wait before an attempt to reconnect.
struct ReconnectWait {
  std::chrono::milliseconds Delay;  // after jitter, in whole milliseconds
  int Attempt;                      // from 1 since the last readiness

  // The text of the "client.reconnecting" event: "in 1500ms, attempt 2".
  std::string Text() const;
};

// Exponential backoff with jitter: the first wait is the minimum, each further
// one doubles it up to the maximum, and every wait is moved by up to ±20 % so
// that many clients dropped at once do not come back in step.
class ReconnectBackoff {
 public:
  // A minimum below 1ms counts as 1ms and a maximum below the minimum as the
  // minimum, so every wait is at least 1ms.
  ReconnectBackoff(std::chrono::milliseconds min, std::chrono::milliseconds max);

  // The wait before the next attempt, counting it. draw is one number from the

  // top bit is ignored): 0 gives -20 %, 2^62 no jitter, 2^63-1 just under +20 %.
  ReconnectWait Next(std::uint64_t draw);

  // A connection reached readiness: the next wait is the minimum again.
  void Reset();

  int Attempts() const { return attempts; }

 private:
  std::chrono::milliseconds min, max;
  std::chrono::milliseconds next;  // the next wait before jitter
  int attempts = 0;
};

}  // namespace irc::detail
