#pragma once

// Server addresses that speak IRC over WebSocket: "ws://host[:port][/path]"
// and "wss://host[:port][/path]" (ports 80 and 443 when left out).

#include <cstdint>
#include <string>
#include <string_view>

#include "irc/error.hpp"

namespace irc::wire {

struct WebSocketURL {
  bool tls = false;  // wss
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string path;        // starts with "/"; the query string too
  std::string hostHeader;  // host (bracketed when IPv6), with ":port" unless the scheme's own
  // host:port as a plain server address is written ("[v6]:port").
  std::string HostPort() const;
};

// Whether address names a WebSocket server (its scheme is ws or wss).
bool IsWebSocketURL(std::string_view address);
Error ParseWebSocketURL(std::string_view address, WebSocketURL& out);

}  // namespace irc::wire
