#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/version.hpp>
#include <memory>

#include "irc/engine.hpp"
#include "irc/version.hpp"

// The program and the library share one copy of Asio's code and statics (the
// threads running an io_context, the keys of its services): compiled with
// another Asio, or other settings, the two would disagree about them at run
// time. These catch it when compiling instead.
#if ASIO_VERSION != IRC_ASIO_VERSION
#error "irc: another Asio than the library was built with (IRC_ASIO_VERSION_STRING, irc/version.hpp)"
#endif
#if !defined(ASIO_STANDALONE) || !defined(ASIO_NO_DEPRECATED) || !defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#error "irc: define ASIO_STANDALONE, ASIO_NO_DEPRECATED and ASIO_HAS_STD_ALIGNED_ALLOC, as the library does"
#endif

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
