#include "irc/event_queue.hpp"

#include "irc/wire/event_access.hpp"

namespace irc::detail {

void EventQueue::Released(std::size_t n) {
  if (n == 0) return;
  const std::size_t left = pending.fetch_sub(n) - n;
  if (left > resumeAt) return;
  std::lock_guard lk(spaceMutex);
  if (spaceWaiters > 0) spaceCv.notify_all();
}

EventPtr EventQueue::Take() {
  if (pool.empty()) return std::make_shared<Event>();
  EventPtr e = std::move(pool.back());
  pool.pop_back();
  return e;
}

void EventQueue::Recycle(EventPtr&& event) {
  // Handlers get the event by reference and copy what they keep, so a use
  // count of one means nobody else can see it any more.
  if (event.use_count() != 1 || EventAccess::HoldsLargeBuffers(*event)) return;
  // Spares are taken only by the reader for lines that wait their turn: a
  // few while others wait, one while nothing does.
  if (pool.size() >= (ring.Empty() ? poolKeep : MaxSpares)) return;
  EventAccess::ResetForReuse(*event);
  pool.push_back(std::move(event));
}

void EventQueue::Clear() {
  pending.fetch_sub(ring.Size());
  ring.Clear();
  pool.clear();
  std::lock_guard lk(spaceMutex);
  spaceCv.notify_all();
}

void EventQueue::WaitForSpace(const std::atomic<bool>& stop) {
  if (pending.load() < Capacity) return;
  std::unique_lock lk(spaceMutex);
  ++spaceWaiters;
  spaceCv.wait(lk, [&] { return pending.load() < Capacity || stop.load(); });
  --spaceWaiters;
}

bool EventQueue::WaitForSpaceFor(const std::atomic<bool>& stop, std::chrono::milliseconds timeout) {
  if (pending.load() < Capacity) return true;
  std::unique_lock lk(spaceMutex);
  ++spaceWaiters;
  const bool room = spaceCv.wait_for(lk, timeout, [&] { return pending.load() < Capacity || stop.load(); });
  --spaceWaiters;
  return room;
}

bool EventQueue::Offer(EventPtr event) {
  pending.fetch_add(1);
  std::lock_guard lk(inboxMutex);
  inbox.push_back(std::move(event));
  return !std::exchange(inboxPosted, true);
}

}  // namespace irc::detail
