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
class WriteBuffer {
 public:
  using Waiter = std::function<void(Error)>;

  // Queues line and its CR LF.
  void Append(std::string_view line, Waiter waiter = nullptr) {
    outgoing.append(line);
    outgoing.append("\r\n");
    if (waiter) outgoingWaiters.push_back(std::move(waiter));
  }

  // The bytes not yet written: queued, and in the write in flight.
  std::size_t Bytes() const { return outgoing.size() + (busy ? writing.size() : 0); }

  // Whether a write is in flight.
  bool Busy() const { return busy; }
  // Counts the writes started, so that a late deadline can tell its own.
  std::uint64_t Generation() const { return generation; }

  // Starts the next write when none is in flight: the bytes to write, which
  // stay valid until Finish. Empty when nothing starts.
  std::string_view Start() {
    if (busy || outgoing.empty()) return {};
    busy = true;
    ++generation;
    std::swap(writing, outgoing);
    outgoing.clear();
    std::swap(writingWaiters, outgoingWaiters);
    return writing;
  }

  // Ends the write in flight and tells its waiters err. False when no write
  // was in flight (a deadline already ended it).
  bool Finish(const Error& err) {
    if (!busy) return false;
    busy = false;
    // Waiters may queue more; they see the buffer ready for it.
    auto waiters = std::exchange(writingWaiters, {});
    if (writing.capacity() > keepCapacity) std::string().swap(writing);
    for (auto& w : waiters) w(err);
    return true;
  }

  // Tells every waiter, of the write in flight and of the lines queued, err:
  // the connection ended. A write in flight stays so until Finish.
  void FailWaiters(const Error& err) {
    for (auto& w : std::exchange(writingWaiters, {})) w(err);
    for (auto& w : std::exchange(outgoingWaiters, {})) w(err);
  }

 private:
  static constexpr std::size_t keepCapacity = 64 * 1024;  // the buffer is kept, not a large one

  std::string outgoing;
  std::string writing;
  std::vector<Waiter> outgoingWaiters;
  std::vector<Waiter> writingWaiters;
  bool busy = false;
  std::uint64_t generation = 0;
};

}  // namespace irc::detail
