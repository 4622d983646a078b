/*
 * Plays the far end of a TCP connection in raw bytes, with poll supplying the timeouts. The
 * constructor binds and listens, Accept takes a connection, and the read methods draw bytes
 * through fill into one buffer and cut off what was asked for. What they do not hand out waits
 * there for the next read, until Close empties it. A separate probe connects to a loopback port
 * over and over until something answers.
 */
#include "irc/testing/raw_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace irc::testing {

namespace {

// True also when the peer has hung up or the socket has an error; the read or accept that follows
// then reports it.
bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace

bool WaitListening(unsigned short port, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (std::chrono::steady_clock::now() < end) {
    // Each try gets a new socket, since one whose connect failed cannot portably be used again.
    // The successful probe is closed at once, so the server sees one brief, empty connection.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    ::usleep(20000);
  }
  return false;
}

RawListener::RawListener(const std::string& address, unsigned short wanted, bool silent) : host(address) {
  const bool v6 = address.find(':') != std::string::npos;
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(wanted);
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(wanted);
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 listener from taking IPv4 connections too.
  if (v6) ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listener, silent ? 0 : 16) != 0)
    throw std::runtime_error("RawListener " + address + ": " + std::strerror(errno));
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len);
  // getsockname has overwritten ss with the bound address, so with wanted 0 this is the port the
  // kernel picked. The filler below connects through the same ss.
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (silent) {
    // The backlog of 0 holds one connection; this is it.
    filler = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Succeeds without any accept, because the kernel completes the handshake for a listening
    // socket by itself.
    if (::connect(filler, reinterpret_cast<sockaddr*>(&ss), len) != 0)
      throw std::runtime_error("RawListener filler: " + std::string(std::strerror(errno)));
  }
}

RawListener::~RawListener() {
  Close();
  if (filler >= 0) ::close(filler);
  ::close(listener);
}

std::string RawListener::Address() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool RawListener::Accept(std::chrono::milliseconds timeout) {
  if (!waitReadable(listener, timeout)) return false;
  // The old connection is dropped only once a new one is waiting, so a timeout leaves it and its
  // buffered bytes usable.
  Close();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  conn = ::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (conn < 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
  else
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
  peer = text;
  return true;
}

std::string RawListener::PeerAddress() const { return peer; }

// Does at most one read, so callers loop until they have enough. End of stream, an error and a
// timeout all give false.
bool RawListener::fill(std::chrono::milliseconds timeout) {
  if (conn < 0 || !waitReadable(conn, timeout)) return false;
  char b[4096];
  const ssize_t n = ::read(conn, b, sizeof b);
  if (n <= 0) return false;
  buffer.append(b, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> RawListener::ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The whole buffer is searched each time, so a needle split over two reads is found. With
    // "AB\r\nCD" and needle "\r\n", at is 2: "AB\r\n" is returned and "CD" stays.
    if (auto at = buffer.find(needle); at != std::string::npos) {
      std::string out = buffer.substr(0, at + needle.size());
      buffer.erase(0, at + needle.size());
      return out;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
  }
}

std::optional<std::string> RawListener::ReadBytes(std::size_t n, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // On failure the bytes gathered so far stay in buffer, and a later call can still return them.
  while (buffer.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
  }
  std::string out = buffer.substr(0, n);
  buffer.erase(0, n);
  return out;
}

void RawListener::Send(std::string_view bytes) {
  while (conn >= 0 && !bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Can be called repeatedly, as conn goes back to -1. Clearing the buffer keeps one client's bytes
// from showing up in the next one's reads.
void RawListener::Close() {
  if (conn >= 0) ::close(conn);
  conn = -1;
  buffer.clear();
}

}  // namespace irc::testing
