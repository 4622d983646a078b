#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace irc::testing {

// A loopback IRC server for many clients at once, all served by one thread so
// that it adds a single thread to the process however many clients connect.
// Each connection is registered once it has sent NICK and USER (CAP LS gets an
// empty listing; 001 with the nick, 005 and 422 follow), PING gets its PONG,
// JOIN is confirmed, and every PRIVMSG comes back to its sender from the nick
// "echo" with the same text.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::string Address() const;  // "127.0.0.1:port"
  unsigned short Port() const;
  // Connections accepted so far, and those still open.
  std::size_t Accepted() const;
  std::size_t Open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace irc::testing
