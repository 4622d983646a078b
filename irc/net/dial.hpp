#pragma once

// Dialling's pure parts (dial.cpp), for tests.

#include <asio/ip/tcp.hpp>
#include <string_view>
#include <vector>

#include "irc/error.hpp"

namespace irc::detail {

// RFC 8305 4: IPv6 first, then the families alternate, each family in the
// resolver's order.
std::vector<asio::ip::tcp::endpoint> HappyEyeballsOrder(const std::vector<asio::ip::tcp::endpoint>& endpoints);
// "addr", "v4:port" or "[v6]:port"; errors read "bind <addr>: invalid address".
Error ParseBindAddress(std::string_view text, asio::ip::tcp::endpoint& out);

}  // namespace irc::detail
