#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "irc/testing/test_server.hpp"  // FreeLoopbackPort

namespace irc::testing {

using namespace std::chrono_literals;

// Waits until something accepts connections on 127.0.0.1:port.
bool WaitListening(unsigned short port, std::chrono::milliseconds timeout = 10s);

// A listening socket on loopback for tests of what comes before IRC lines
// (proxies, WebSocket, source addresses): raw bytes in and out, one
// connection at a time.
class RawListener {
 public:
  // address: "127.0.0.1", "::1", ...; port 0 picks a free one. A silent
  // listener never accepts: once its one queued connection fills its
  // backlog, further connections get no answer at all, as from an address
  // that never answers.
  explicit RawListener(const std::string& address = "127.0.0.1", unsigned short port = 0, bool silent = false);
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  unsigned short Port() const { return port; }
  std::string Address() const;  // "127.0.0.1:port", "[::1]:port"

  // Waits for a connection; false on timeout. A new one replaces the last.
  bool Accept(std::chrono::milliseconds timeout = 5s);
  // The connection's peer address, without the port.
  std::string PeerAddress() const;
  // Reads until what was read holds needle; everything read up to and
  // including it (the rest is kept for the next call), or nullopt on timeout
  // or end of stream.
  std::optional<std::string> ReadUntil(std::string_view needle, std::chrono::milliseconds timeout = 5s);
  // Reads exactly n bytes.
  std::optional<std::string> ReadBytes(std::size_t n, std::chrono::milliseconds timeout = 5s);
  void Send(std::string_view bytes);
  void Close();

 private:
  bool fill(std::chrono::milliseconds timeout);

  std::string host;
  int listener = -1;
  int filler = -1;  // the connection that fills a silent listener's backlog
  int conn = -1;
  unsigned short port = 0;
  std::string peer;
  std::string buffer;
};

}  // namespace irc::testing
