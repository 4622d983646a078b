/*
 * Reads an engine's executor, or builds an engine around one.
 */
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "irc/engine.hpp"

namespace irc::detail {

struct EngineAccess {
  static asio::any_io_executor Executor(const Engine& engine);
  // Starts no threads: the caller keeps the executor running.
  static std::shared_ptr<Engine> Wrap(asio::any_io_executor executor);
};

}  // namespace irc::detail
