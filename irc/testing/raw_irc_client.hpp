#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace irc::testing {

// A bare IRC connection for the other party in a real-server test: it sends
// what it is told, answers PINGs and reads line by line.
class RawIrcClient {
 public:
  // Connects to 127.0.0.1:port and, with a nick, registers as that nick.
  explicit RawIrcClient(std::uint16_t port, const std::string& nick = "");
  // Connects to host:port and sends nothing.
  RawIrcClient(const std::string& host, std::uint16_t port);
  ~RawIrcClient();
  RawIrcClient(const RawIrcClient&) = delete;
  RawIrcClient& operator=(const RawIrcClient&) = delete;

  // Writes line and CR LF.
  void Send(std::string_view line);
  // The next line, without its line end; none on timeout or when closed.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads until a line contains needle and returns it; none on timeout.
  std::optional<std::string> WaitFor(std::string_view needle,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Registers (with the nick given to the constructor) and waits for 001.
  bool Registered(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitFor(" 001 ", timeout).has_value();
  }
  std::optional<std::string> ReadUntil(std::string_view needle,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitFor(needle, timeout);
  }
  bool Closed() const { return closed; }
  // Every line read so far, in order.
  const std::vector<std::string>& Seen() const { return seen; }

 private:
  int fd = -1;
  bool closed = false;
  std::string buffer;
  std::vector<std::string> seen;
};

}  // namespace irc::testing
