/*
 * Opens an IPv4 TCP connection and exchanges IRC lines over it on the caller's thread. Bytes
 * gather in buffer until ReadLine can cut a whole line from it, and each line returned is also
 * kept in seen. WaitFor is a loop over ReadLine, so PINGs are answered only while a test is
 * reading.
 */
#include "irc/testing/raw_irc_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace irc::testing {

namespace {

int dial(const std::string& host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    throw std::runtime_error("not an IPv4 address: " + host);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, so the reason for the failed connect is kept first.
    int e = errno;
    ::close(fd);
    throw std::runtime_error("connecting to port " + std::to_string(port) + ": " + std::strerror(e));
  }
  return fd;
}

}  // namespace

RawIrcClient::RawIrcClient(const std::string& host, std::uint16_t port) : fd(dial(host, port)) {}

RawIrcClient::RawIrcClient(std::uint16_t port, const std::string& nick) : fd(dial("127.0.0.1", port)) {
  if (!nick.empty()) {
    Send("NICK " + nick);
    Send("USER " + nick + " 0 * :" + nick);
  }
}

RawIrcClient::~RawIrcClient() { ::close(fd); }

void RawIrcClient::Send(std::string_view line) {
  std::string l(line);
  l += "\r\n";
  std::size_t done = 0;
  while (done < l.size()) {
    // send may take only part of the line; MSG_NOSIGNAL turns a broken connection into an error
    // return instead of a SIGPIPE.
    ssize_t n = ::send(fd, l.data() + done, l.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += std::size_t(n);
  }
}

std::optional<std::string> RawIrcClient::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines go first, even after the connection closed or the time ran out. With "A\r\nB"
    // in buffer, nl is 1: "A" is returned and "B" stays until its line end arrives.
    if (auto nl = buffer.find("\r\n"); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 2);
      // "PING :x" is answered with "PONG :x"; 5 is the length of "PING ".
      if (line.starts_with("PING ")) Send("PONG " + line.substr(5));
      seen.push_back(line);
      return line;
    }
    if (closed) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      closed = true;
      continue;
    }
    buffer.append(buf, std::size_t(n));
  }
}

std::optional<std::string> RawIrcClient::WaitFor(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers all the lines, so steady traffic without a match cannot extend the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

}  // namespace irc::testing
