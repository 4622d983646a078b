#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "irc/error.hpp"

namespace irc {

// Splits "host:port" or "[v6 literal]:port" at the last colon; the brackets are
// not part of the host. Fails when there is no port.
Error SplitHostPort(std::string_view address, std::string& host, std::string& port);

// One TCP or TLS connection to a server. The socket lives on a small I/O thread
// of its own that runs every operation asynchronously; the blocking calls below
// hand their operation to it and wait. So a read and a write may be in flight at
// once even over TLS, where the session must not be used by two threads, and a
// write can have a deadline.
class Connection {
 public:
  struct Options {
    bool tls = false;
    bool skipVerify = false;  // TLS: accept any certificate
    std::chrono::nanoseconds writeTimeout = std::chrono::seconds(30);
  };

  // Dials address; with TLS the handshake (and verification of the server's
  // certificate against the host part, unless skipped) completes first.
  static std::pair<std::shared_ptr<Connection>, Error> Dial(std::string_view address, const Options& opts);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Blocks until some bytes arrived (returns their number) or the connection
  // failed (returns 0 and sets ec; asio::error::eof at the end of the stream).
  // One reader at a time.
  std::size_t ReadSome(char* buf, std::size_t size, std::error_code& ec);
  // Writes all of data, failing with asio::error::timed_out when the write
  // does not finish within the write timeout; every later write then fails
  // too, and the owner is expected to Close. Concurrent writers are
  // serialised, so lines never interleave.
  std::error_code Write(std::string data);
  // Shuts the socket down and closes it: a blocked read or write returns with
  // an error at once. Idempotent.
  Error Close();
  bool IsClosed() const;
  // Triggered by Close.
  std::stop_token ClosedToken() const { return closedSource.get_token(); }

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl;
  std::mutex writeMutex;
  bool writeBroken = false;  // guarded by writeMutex
  std::stop_source closedSource;
};

}  // namespace irc
