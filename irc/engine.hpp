#pragma once

#include <cstddef>
#include <memory>

namespace irc {

namespace detail {
struct EngineAccess;
}

// What an engine is made with beyond its threads.
struct EngineOptions {
  // "The herd governor": at most this many connection attempts (resolve,
  // connect, handshakes) in flight at once across the engine's clients; the
  // others wait their turn in order. With a bound set, a client's first
  // reconnection after a drop also waits a uniform random time within its
  // minimum back-off, on top of the back-off's jitter, so that clients
  // dropped together do not come back together. 0: no bound, no extra wait.
  std::size_t MaxDialsInFlight = 0;
};

// The event loop that clients run on: one I/O context driven by a small pool
// of threads. Any number of clients share one engine; each client's work is
// serialised on a strand of its own, so a client never needs a thread, and
// needs no file descriptor but its socket.
//
// A handler runs on a thread of its client's engine. A handler that blocks
// holds up its own client, and once every thread of the pool is blocked, the
// other clients too.
//
// At the process's exit every pool stops: handlers running then finish,
// queued ones never run.
class Engine {
 public:
  // A new engine with its own pool of `threads` threads (at least one),
  // started at once. Destroying it stops the pool and joins its threads; the
  // clients on it must have ended by then.
  static std::shared_ptr<Engine> New(std::size_t threads = 1);
  // New(threads) with options, such as a bound on the dials in flight.
  static std::shared_ptr<Engine> New(std::size_t threads, EngineOptions options);
  // The process-wide engine that clients made without one use: one thread,
  // started on first use, stopped only at exit.
  static std::shared_ptr<Engine> Default();

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The number of threads of the pool; 0 for an engine that runs on an
  // executor of the embedder's (see irc/asio_engine.hpp).
  std::size_t Threads() const;
  // Whether the calling thread is one of this engine's pool threads. Calls
  // that wait return at once there instead (see Client).
  bool InPool() const;

 private:
  friend struct detail::EngineAccess;
  struct Impl;
  explicit Engine(std::shared_ptr<Impl> impl);
  // Shared with the pool's threads: an engine dropped on one of them (by the
  // last client's handler) outlives that thread's run.
  std::shared_ptr<Impl> impl;
};

}  // namespace irc
