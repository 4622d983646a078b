#pragma once

#include <string>
#include <string_view>

#include "irc/error.hpp"

namespace irc::detail {

// Splits "host:port" or "[v6 literal]:port" at the last colon; the brackets are
// not part of the host. Fails when there is no port.
Error SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace irc::detail
