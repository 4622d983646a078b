#pragma once

// Proxies a connection goes through: their URLs, and the handshakes (SOCKS5
// by RFC 1928 with RFC 1929's user and password, HTTP CONNECT) as values fed
// the proxy's bytes. Every refusal reads "proxy: ..."; no text made here
// holds a credential.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "irc/error.hpp"

namespace irc::wire {

struct ProxyURL {
  enum class Kind { Socks5, Http };
  Kind kind = Kind::Socks5;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string user;  // percent-decoded; empty with the password: no login
  std::string password;
  // The URL for messages: the scheme, host and port, "***@" for a login.
  std::string Redacted() const;
};

// Parses "socks5://[user:pass@]host:port" ("socks5h://" alike: the proxy
// resolves names either way) or "http://[user:pass@]host:port". Errors name
// the redacted URL, never the credentials.
Error ParseProxyURL(std::string_view text, ProxyURL& out);

// One handshake with a proxy that ends with a tunnel to host:port.
class ProxyHandshake {
 public:
  enum class State { Reading, Done, Failed };
  virtual ~ProxyHandshake() = default;
  // The first bytes to send.
  virtual std::string Start() = 0;
  // Feeds the proxy's bytes; what to send next is appended to out. Once Done,
  // Rest() holds the bytes after the answer: the tunnel's first.
  virtual State Feed(std::string_view data, std::string& out) = 0;
  State Current() const { return state; }
  const std::string& Failure() const { return failure; }
  std::string_view Rest() const { return rest; }

 protected:
  State fail(std::string why) {
    state = State::Failed;
    failure = "proxy: " + std::move(why);
    return state;
  }
  State done(std::string_view after) {
    state = State::Done;
    rest.assign(after);
    return state;
  }
  State state = State::Reading;
  std::string failure;
  std::string rest;
};

// The handshake for proxy towards host (a name, passed to the proxy to
// resolve, or an IP literal) and port.
std::unique_ptr<ProxyHandshake> NewProxyHandshake(const ProxyURL& proxy, std::string_view host, std::uint16_t port);

// The SOCKS5 reply's name (RFC 1928 6), in lower case.
std::string_view Socks5ReplyText(std::uint8_t code);

}  // namespace irc::wire
