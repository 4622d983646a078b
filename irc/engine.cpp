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
#include "irc/detail/engine_access.hpp"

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

// Pool threads that outlive their engine: when its last reference drops on
// one of its own threads, that thread cannot be joined and finishes alone.
// The process waits for them at exit, before static objects they may still
// use are destroyed. Never destroyed itself, for the same reason.
struct Orphans {
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;
};

Orphans& orphans() {
  static Orphans* o = [] {
    touchErrorCategories();
    auto* made = new Orphans;
    std::atexit([] {
      Orphans& o = orphans();
      std::unique_lock lk(o.mutex);
      // Bounded: a handler that never returns must not hold the exit for ever.
      o.done.wait_for(lk, std::chrono::seconds(5), [&] { return o.running == 0; });
    });
    return made;
  }();
  return *o;
}

thread_local bool orphaned = false;  // this pool thread's engine is gone

}  // namespace

struct Engine::Impl {
  std::optional<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::any_io_executor executor;
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};  // the pool ran down (the default one at exit)
};

Engine::Engine(std::shared_ptr<Impl> i) : impl(std::move(i)) {}

std::shared_ptr<Engine> Engine::New(std::size_t threads) {
  if (threads == 0) threads = 1;
  auto impl = std::make_shared<Impl>();
  impl->io.emplace(int(threads));
  impl->work.emplace(impl->io->get_executor());
  impl->executor = impl->io->get_executor();
  std::shared_ptr<Engine> e(new Engine(std::move(impl)));
  (void)orphans();  // its exit handler goes before the categories' destruction
  for (std::size_t i = 0; i < threads; ++i) {
    e->impl->threads.emplace_back([raw = e.get(), impl = e->impl]() mutable {
      currentEngine = raw;
      impl->io->run();
      currentEngine = nullptr;
      impl.reset();  // the last share ends the I/O context and its pending handlers here
      if (!orphaned) return;
      Orphans& o = orphans();
      std::lock_guard lk(o.mutex);
      --o.running;
      o.done.notify_all();
    });
  }
  return e;
}

std::shared_ptr<Engine> Engine::Default() {
  // Never destroyed, as clients may still hold it at exit; its pool stops then.
  static std::shared_ptr<Engine>* engine = [] {
    touchErrorCategories();
    // OpenSSL frees a thread's state when the thread ends, until its own
    // clean-up at exit; initialised first, that clean-up runs after the pool
    // has ended, so the pool threads' state is freed too.
    OPENSSL_init_ssl(0, nullptr);
    static std::shared_ptr<Engine>* made = new std::shared_ptr<Engine>(New(1));
    std::atexit([] {
      Impl& impl = *(*made)->impl;
      impl.stopped.store(true);
      impl.work.reset();
      impl.io->stop();
      for (auto& t : impl.threads) {
        if (t.get_id() == std::this_thread::get_id())
          t.detach();
        else if (t.joinable())
          t.join();
      }
    });
    return made;
  }();
  return *engine;
}

Engine::~Engine() {
  if (!impl->io) return;
  impl->work.reset();
  impl->io->stop();
  for (auto& t : impl->threads) {
    // On a pool thread the run ends when the running handler returns; that
    // thread's share of impl keeps the I/O context alive until then.
    if (t.get_id() == std::this_thread::get_id()) {
      Orphans& o = orphans();
      std::lock_guard lk(o.mutex);
      ++o.running;
      orphaned = true;
      t.detach();
    } else {
      t.join();
    }
  }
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

std::shared_ptr<Engine> EngineAccess::Wrap(asio::any_io_executor executor) {
  auto impl = std::make_shared<Engine::Impl>();
  impl->executor = std::move(executor);
  return std::shared_ptr<Engine>(new Engine(std::move(impl)));
}

}  // namespace detail

}  // namespace irc
