#include "irc/engine.hpp"

#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "irc/asio_engine.hpp"
#include "irc/detail/engine_access.hpp"

namespace irc {

namespace {

// The engine whose pool the current thread belongs to, if any.
thread_local const Engine* currentEngine = nullptr;

}  // namespace

struct Engine::Impl {
  std::optional<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::any_io_executor executor;
  std::vector<std::thread> threads;
};

Engine::Engine(std::shared_ptr<Impl> i) : impl(std::move(i)) {}

std::shared_ptr<Engine> Engine::New(std::size_t threads) {
  if (threads == 0) threads = 1;
  auto impl = std::make_shared<Impl>();
  impl->io.emplace(int(threads));
  impl->work.emplace(impl->io->get_executor());
  impl->executor = impl->io->get_executor();
  std::shared_ptr<Engine> e(new Engine(std::move(impl)));
  for (std::size_t i = 0; i < threads; ++i) {
    e->impl->threads.emplace_back([raw = e.get(), impl = e->impl] {
      currentEngine = raw;
      impl->io->run();
      currentEngine = nullptr;
    });
  }
  return e;
}

std::shared_ptr<Engine> Engine::Default() {
  // Never destroyed: clients may outlive static destruction at exit.
  static auto* engine = new std::shared_ptr<Engine>(New(1));
  return *engine;
}

Engine::~Engine() {
  if (!impl->io) return;
  impl->work.reset();
  impl->io->stop();
  for (auto& t : impl->threads) {
    // On a pool thread the run ends when the running handler returns; that
    // thread's share of impl keeps the I/O context alive until then.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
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

std::shared_ptr<Engine> EngineAccess::Wrap(asio::any_io_executor executor) {
  auto impl = std::make_shared<Engine::Impl>();
  impl->executor = std::move(executor);
  return std::shared_ptr<Engine>(new Engine(std::move(impl)));
}

}  // namespace detail

}  // namespace irc
