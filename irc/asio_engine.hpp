#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "irc/asio_settings.hpp"
#include "irc/engine.hpp"

namespace irc {

// An engine on an executor that the embedder runs (an io_context of theirs,
// say); the library starts no thread for it. Clients made on it are only
// ever run through that executor, so it must be kept running while they live.
// Calls that wait (Client::Connect, Emit, Wait) must then not be made on the
// executor's threads except from the client's own handlers: the library
// cannot tell those threads from others and would wait there, so a handler
// of another client or a completion handler of the embedder's must not make
// them.
std::shared_ptr<Engine> WrapExecutor(asio::any_io_executor executor);

// The executor that an engine runs its clients on.
asio::any_io_executor ExecutorOf(const Engine& engine);

}  // namespace irc
