#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "irc/engine.hpp"

namespace irc::detail {

class DialGate;

struct EngineAccess {
  // The bound on connection attempts in flight across the engine's clients.
  static const std::shared_ptr<DialGate>& Dials(const Engine& engine);
  static asio::any_io_executor Executor(const Engine& engine);
  static std::shared_ptr<Engine> Wrap(asio::any_io_executor executor);
  // Whether the engine's pool has stopped: nothing posted to it runs any more.
  static bool Stopped(const Engine& engine);
};

}  // namespace irc::detail
