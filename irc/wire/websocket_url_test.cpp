/*
 * Checks the WebSocket address parser with two tables: addresses it must accept, with every
 * resulting field, and addresses it must refuse, with the exact error text. Each row is parsed
 * into a fresh result, so no row depends on an earlier one.
 */
#include "irc/wire/websocket_url.hpp"

#include <gtest/gtest.h>

namespace irc::wire {
namespace {

TEST(WebSocketURL, Parses) {
  struct Case {
    const char* text;
    bool tls;
    const char* host;
    int port;
    const char* path;
    const char* hostHeader;
    const char* hostPort;
  } cases[] = {
      {"ws://irc.example", false, "irc.example", 80, "/", "irc.example", "irc.example:80"},
      {"wss://irc.example/", true, "irc.example", 443, "/", "irc.example", "irc.example:443"},
      {"ws://127.0.0.1:8097/irc?k=v", false, "127.0.0.1", 8097, "/irc?k=v", "127.0.0.1:8097", "127.0.0.1:8097"},
      {"wss://[::1]:8443", true, "::1", 8443, "/", "[::1]:8443", "[::1]:8443"},
      {"wss://[::1]", true, "::1", 443, "/", "[::1]", "[::1]:443"},
      {"ws://h?x", false, "h", 80, "/?x", "h", "h:80"},
  };
  for (const Case& c : cases) {
    // Names the address in a failure, since all rows share the same expectations.
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(IsWebSocketURL(c.text));
    WebSocketURL u;
    // An Error tests true when it holds a failure, so false here means the address parsed;
    // otherwise the test ends before comparing fields.
    ASSERT_FALSE(ParseWebSocketURL(c.text, u));
    EXPECT_EQ(u.tls, c.tls);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.hostHeader, c.hostHeader);
    EXPECT_EQ(u.HostPort(), c.hostPort);
  }
  EXPECT_FALSE(IsWebSocketURL("irc.example:6667"));
}

TEST(WebSocketURL, Refuses) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h", "address http://h: scheme is not ws:// or wss://"},
      {"ws://", "address ws://: missing host"},
      {"ws://h:", "address ws://h:: missing port in address"},
      {"ws://h:0", "address ws://h:0: bad port"},
      {"ws://h:1:2", "address ws://h:1:2: too many colons in address"},
      {"ws://[::1/", "address ws://[::1/: missing ']' in address"},
      {"ws://h/#f", "address ws://h/#f: a WebSocket URL has no fragment"},
      {"ws://u:p@h", "address ws://u:p@h: a WebSocket URL has no login"},
  };
  for (const auto& [text, message] : cases) {
    WebSocketURL u;
    Error err = ParseWebSocketURL(text, u);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message(), message);
  }
}

}  // namespace
}  // namespace irc::wire
