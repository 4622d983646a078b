#pragma once

// \file
// Stops the compilation of a program whose Asio is not the library's: the
// program and the library share one copy of Asio's code and statics (the
// threads running an io_context, the keys of its services, how handler
// memory is allocated), so another Asio version, or other settings, would
// make the two disagree at run time. The headers that take Asio types
// (irc/client.hpp, irc/asio_engine.hpp) include it after Asio's own, so
// ASIO_HAS_STD_ALIGNED_ALLOC is missing exactly when Asio chose the other
// allocation there. irc::irc and `pkg-config --cflags irc` define the
// settings.

#include <asio/version.hpp>

#include "irc/version.hpp"

#if ASIO_VERSION != IRC_ASIO_VERSION
#error "irc: another Asio than the library was built with (IRC_ASIO_VERSION_STRING, irc/version.hpp)"
#endif
#if !defined(ASIO_STANDALONE) || !defined(ASIO_NO_DEPRECATED) || !defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#error "irc: define ASIO_STANDALONE, ASIO_NO_DEPRECATED and ASIO_HAS_STD_ALIGNED_ALLOC, as the library does"
#endif
