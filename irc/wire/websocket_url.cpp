#include "irc/wire/websocket_url.hpp"

#include <fmt/format.h>

#include <charconv>

namespace irc::wire {

bool IsWebSocketURL(std::string_view a) { return a.starts_with("ws://") || a.starts_with("wss://"); }

std::string WebSocketURL::HostPort() const {
  // A colon in the bracketless host marks IPv6: "::1" with 8443 gives "[::1]:8443".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Error ParseWebSocketURL(std::string_view address, WebSocketURL& out) {
  out = WebSocketURL{};
  auto bad = [&](std::string_view why) { return Error::New(fmt::format("address {}: {}", address, why)); };
  std::string_view rest;
  if (address.starts_with("wss://")) {
    out.tls = true;
    rest = address.substr(6);
  } else if (address.starts_with("ws://")) {
    rest = address.substr(5);
  } else {
    return bad("scheme is not ws:// or wss://");
  }
  // RFC 6455 3: no fragment.
  if (rest.find('#') != std::string_view::npos) return bad("a WebSocket URL has no fragment");
  const auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // A query may follow the host directly: "h?x" yields "?x" here, then "/?x".
  if (out.path.front() == '?') out.path.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return bad("a WebSocket URL has no login");
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after ']'");
      port = after.substr(1);
      if (port.empty()) return bad("missing port in address");
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return bad("missing port in address");
    // An IPv6 address without brackets ends up here too: "::1" splits at its first colon, leaving
    // ":1" as port.
    if (port.find(':') != std::string_view::npos) return bad("too many colons in address");
  }
  if (host.empty()) return bad("missing host");
  unsigned p = out.tls ? 443 : 80;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The end check refuses trailing characters such as "80x"; the range check keeps the later
    // cast to 16 bits lossless.
    if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) return bad("bad port");
  }
  out.host.assign(host);
  out.port = static_cast<std::uint16_t>(p);
  const bool v6 = out.host.find(':') != std::string::npos;
  out.hostHeader = v6 ? "[" + out.host + "]" : out.host;
  if (p != (out.tls ? 443u : 80u)) out.hostHeader += fmt::format(":{}", p);
  return {};
}

}  // namespace irc::wire
