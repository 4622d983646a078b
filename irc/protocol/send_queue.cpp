/*
 * Paces lines by one-second windows: Push runs pump, which writes until the window's allowance is
 * used up and then asks wake to resume it, while lines pushed meanwhile only join the queue.
 */
#include "irc/protocol/send_queue.hpp"

namespace irc::detail {

using namespace std::chrono_literals;

SendQueue::SendQueue(std::int64_t r, Now n, Wake w, Write wr)
    : rate(r), now(std::move(n)), wake(std::move(w)), write(std::move(wr)), allowance(r) {}

void SendQueue::Push(Line line) {
  bytes += line.text.size() + 2;
  lines.Push(std::move(line));
  if (!waiting) pump();
}

void SendQueue::writeOne() {
  Line line = lines.Pop();
  bytes -= line.text.size() + 2;
  write(line);
  if (line.sent) line.sent();
}

void SendQueue::pump() {
  while (!lines.Empty()) {
    const auto t = now();
    const auto elapsed = windowOpened ? t - windowStart : Clock::duration::max();
    if (elapsed >= 1s) {
      windowStart = t;
      allowance = rate - 1;
      windowOpened = true;
    } else if (--allowance <= 0) {
      waiting = true;
      wake(t + (1s - elapsed), [this, t] {
        waiting = false;
        // Since t was read before the wait, the pump below finds a full second gone and opens a
        // new window: at rate 3, three lines leave at 1s.
        windowStart = t;
        allowance = rate - 1;
        writeOne();
        pump();
      });
      return;
    }
    writeOne();
  }
}

}  // namespace irc::detail
