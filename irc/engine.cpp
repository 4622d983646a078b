#include "irc/engine.hpp"

#include <openssl/ssl.h>

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl/error.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "irc/asio_engine.hpp"
#include "irc/engine_access.hpp"
#include "irc/net/dial_gate.hpp"

namespace irc {

namespace {

// The engine whose pool the current thread belongs to, if any.
thread_local const Engine* currentEngine = nullptr;

// Engines stop at exit, or finish, before the error categories their handlers
// use are destroyed: the categories are made first, so they go last.
void touchErrorCategories() {
  (void)asio::error::get_system_category();
  (void)asio::error::get_misc_category();
  (void)asio::error::get_netdb_category();
  (void)asio::error::get_addrinfo_category();
  (void)asio::error::get_ssl_category();
  (void)asio::ssl::error::get_stream_category();
  (void)std::system_category();
  (void)std::generic_category();
}

// A pool of threads running one I/O context.
struct Pool {
  std::optional<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};  // the pool ran down (every one at exit)
  std::mutex joinMutex;              // guards threads: the engine's end and the exit may stop it at once

  // Stops the pool and joins its threads. A thread of the pool that calls it
  // (the engine's last reference dropped in one of its handlers) cannot join
  // itself: it finishes alone once its handler returns, unless it is the
  // thread that ends the process (atExit).
  void StopAndJoin(bool atExit = false);
};

// Every pool, so that none runs on at exit: the exit handler stops them and
// waits for threads that finish alone, before the static objects their
// handlers use (error categories, OpenSSL's state) are destroyed. Never
// destroyed itself, for the same reason.
struct Pools {
  std::mutex mutex;
  std::vector<std::weak_ptr<Pool>> live;
  std::condition_variable alone;  // a thread that finished alone ended
  int runningAlone = 0;
  // Pools stopped at exit: their I/O contexts still hold the clients' handlers.
  std::vector<std::shared_ptr<Pool>> stoppedAtExit;
};

Pools& pools() {
  static Pools* p = [] {
    // Made first, so destroyed after the exit handler below has run.
    touchErrorCategories();
    OPENSSL_init_ssl(0, nullptr);
    auto* made = new Pools;
    std::atexit([] {
      Pools& all = pools();
      std::vector<std::shared_ptr<Pool>> running;
      {
        std::lock_guard lk(all.mutex);
        for (auto& w : all.live)
          if (auto pool = w.lock()) running.push_back(std::move(pool));
      }
      // Their handlers do not run any more: the process is ending.
      for (auto& pool : running) pool->StopAndJoin(true);
      std::unique_lock lk(all.mutex);
      // Bounded: a handler that never returns must not hold the exit for ever.
      all.alone.wait_for(lk, std::chrono::seconds(5), [&] { return all.runningAlone == 0; });
      all.stoppedAtExit = std::move(running);
    });
    return made;
  }();
  return *p;
}

thread_local bool alone = false;  // this pool thread finishes without its engine

void Pool::StopAndJoin(bool atExit) {
  // The threads are taken out under the lock and joined outside it: one of
  // them may be ending its engine, and so calling this, at the same time.
  std::vector<std::thread> taken;
  {
    std::lock_guard jl(joinMutex);
    stopped.store(true);
    work.reset();
    if (io) io->stop();
    taken.swap(threads);
  }
  for (auto& t : taken) {
    if (t.get_id() != std::this_thread::get_id()) {
      t.join();
      continue;
    }
    if (!atExit) {  // the process ends on this thread otherwise
      Pools& all = pools();
      std::lock_guard lk(all.mutex);
      ++all.runningAlone;
      alone = true;
    }
    t.detach();
  }
}

}  // namespace

struct Engine::Impl : Pool {
  asio::any_io_executor executor;
  std::shared_ptr<detail::DialGate> dials = std::make_shared<detail::DialGate>();
};

Engine::Engine(std::shared_ptr<Impl> i) : impl(std::move(i)) {}

std::shared_ptr<Engine> Engine::New(std::size_t threads) { return New(threads, EngineOptions{}); }

std::shared_ptr<Engine> Engine::New(std::size_t threads, EngineOptions options) {
  if (threads == 0) threads = 1;
  Pools& all = pools();  // its exit handler goes before the categories' destruction
  auto impl = std::make_shared<Impl>();
  impl->dials = std::make_shared<detail::DialGate>(options.MaxDialsInFlight);
  impl->io.emplace(int(threads));
  impl->work.emplace(impl->io->get_executor());
  impl->executor = impl->io->get_executor();
  std::shared_ptr<Engine> e(new Engine(impl));
  {
    std::lock_guard lk(all.mutex);
    std::erase_if(all.live, [](const std::weak_ptr<Pool>& w) { return w.expired(); });
    all.live.push_back(impl);
  }
  std::lock_guard jl(impl->joinMutex);  // the exit may come before every thread is made
  for (std::size_t i = 0; i < threads; ++i) {
    impl->threads.emplace_back([raw = e.get(), impl]() mutable {
      currentEngine = raw;
      impl->io->run();
      currentEngine = nullptr;
      impl.reset();  // the last share ends the I/O context and its pending handlers here
      if (!alone) return;
      Pools& all = pools();
      std::lock_guard lk(all.mutex);
      --all.runningAlone;
      all.alone.notify_all();
    });
  }
  return e;
}

std::shared_ptr<Engine> Engine::Default() {
  // Never destroyed, as clients may still hold it at exit, when every pool stops.
  static std::shared_ptr<Engine>* engine = new std::shared_ptr<Engine>(New(1));
  return *engine;
}

Engine::~Engine() {
  if (impl->io) impl->StopAndJoin();
}

std::size_t Engine::Threads() const { return impl->threads.size(); }

bool Engine::InPool() const { return currentEngine == this; }

std::shared_ptr<Engine> WrapExecutor(asio::any_io_executor executor) {
  return detail::EngineAccess::Wrap(std::move(executor));
}

asio::any_io_executor ExecutorOf(const Engine& engine) { return detail::EngineAccess::Executor(engine); }

namespace detail {

asio::any_io_executor EngineAccess::Executor(const Engine& engine) { return engine.impl->executor; }

bool EngineAccess::Stopped(const Engine& engine) { return engine.impl->stopped.load(); }

const std::shared_ptr<DialGate>& EngineAccess::Dials(const Engine& engine) { return engine.impl->dials; }

std::shared_ptr<Engine> EngineAccess::Wrap(asio::any_io_executor executor) {
  auto impl = std::make_shared<Engine::Impl>();
  impl->executor = std::move(executor);
  return std::shared_ptr<Engine>(new Engine(std::move(impl)));
}

}  // namespace detail

}  // namespace irc
