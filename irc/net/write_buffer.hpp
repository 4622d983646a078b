#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "irc/error.hpp"

namespace irc::detail {

// The bytes of a connection on their way out: one write in flight at a time,
// and the lines queued meanwhile, which go out together in the next write
// (two buffers swapped, so a busy connection allocates nothing per line).
// Each line may come with a waiter, told how the write that carried it ended.
//
// The bytes of a write stay where they are until the write's own completion
// (Finish), even when a deadline gave up on it first (Abandon): the socket
// may still be reading them on another thread.
class WriteBuffer {
 public:
  using Waiter = std::function<void(Error)>;

  // Queues line and its CR LF.
  void Append(std::string_view line, Waiter waiter = nullptr) {
    outgoing.append(line);
    outgoing.append("\r\n");
    if (waiter) outgoingWaiters.push_back(std::move(waiter));
  }

  // Queues bytes as they are (a WebSocket frame).
  void AppendBytes(std::string_view bytes, Waiter waiter = nullptr) {
    outgoing.append(bytes);
    if (waiter) outgoingWaiters.push_back(std::move(waiter));
  }

  // The bytes not yet written: queued, and in the write in flight.
  std::size_t Bytes() const { return outgoing.size() + (busy ? writing.size() : 0); }

  // Whether a write is in flight that the connection still waits for.
  bool Busy() const { return busy; }
  // Counts the writes started, so that a late deadline can tell its own.
  std::uint64_t Generation() const { return generation; }

  // Starts the next write when none is in flight: the bytes to write, which
  // stay valid until Finish. Empty when nothing starts.
  std::string_view Start() {
    if (busy || inFlight || outgoing.empty()) return {};
    busy = inFlight = true;
    ++generation;
    std::swap(writing, outgoing);
    outgoing.clear();
    std::swap(writingWaiters, outgoingWaiters);
    return writing;
  }

  // The completion of the write in flight: its bytes are free again, and its
  // waiters are told err. False when a deadline already gave up on it.
  bool Finish(const Error& err) {
    if (!inFlight) return false;
    inFlight = false;
    if (writing.capacity() > keepCapacity) std::string().swap(writing);
    // A connection gone idle keeps small buffers only: thousands of idle
    // clients would otherwise each hold their longest burst twice.
    if (outgoing.empty() && outgoing.capacity() + writing.capacity() > idleCapacity) {
      std::string().swap(outgoing);
      std::string().swap(writing);
    }
    return end(err);
  }

  // Gives up on the write in flight (its deadline passed) and tells its
  // waiters err; its bytes stay until Finish. False when none was waited for.
  bool Abandon(const Error& err) { return end(err); }

  // Tells every waiter, of the write in flight and of the lines queued, err:
  // the connection ended. A write in flight stays so until Finish.
  void FailWaiters(const Error& err) {
    for (auto& w : std::exchange(writingWaiters, {})) w(err);
    for (auto& w : std::exchange(outgoingWaiters, {})) w(err);
  }

 private:
  static constexpr std::size_t keepCapacity = 64 * 1024;  // the buffer is kept, not a large one
  static constexpr std::size_t idleCapacity = 256;        // what an idle connection keeps

  bool end(const Error& err) {
    if (!busy) return false;
    busy = false;
    // Waiters may queue more; they see the buffer ready for it.
    for (auto& w : std::exchange(writingWaiters, {})) w(err);
    return true;
  }

  std::string outgoing;
  std::string writing;
  std::vector<Waiter> outgoingWaiters;
  std::vector<Waiter> writingWaiters;
  bool busy = false;      // the connection waits for the write in flight
  bool inFlight = false;  // the socket may still read `writing`
  std::uint64_t generation = 0;
};

}  // namespace irc::detail
