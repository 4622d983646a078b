#pragma once

#include <cstddef>

#include "irc/event.hpp"

namespace irc::detail {

// Writes ts as RFC 3339 into buf (room for 40 bytes) and returns the length,
// or 0 when the year is outside 0-9999.
std::size_t FormatRFC3339(const Timestamp& ts, char* buf);

}  // namespace irc::detail
