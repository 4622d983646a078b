#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace irc::testing {

// A loopback server that floods one client at full speed with tagged channel
// messages from the members of a NAMES reply, the steady state of a busy
// channel:
//   @time=...;msgid=...;account=acctNNN :nNNN!~userNNN@host-NNN.users.bench.example
//     PRIVMSG #bench :message SEQUENCE: the quick brown fox jumps over the lazy dog
// Every flood line has the same length, so bytes and lines convert exactly.
// Writing blocks on its own thread; when the client stops reading, TCP holds
// the flood back. Nothing is allocated while flooding.
class FloodPeer {
 public:
  FloodPeer();
  ~FloodPeer();
  FloodPeer(const FloodPeer&) = delete;
  FloodPeer& operator=(const FloodPeer&) = delete;

  std::string Address() const;  // "127.0.0.1:port"

  // Accepts one client, registers it as nick once it has sent NICK and USER,
  // sends its JOIN of #bench and the NAMES reply, and starts flooding.
  // False on timeout.
  bool Start(std::string_view nick = "Test", std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Stops flooding after the line being written; the connection stays open.
  void Stop();

  static constexpr std::string_view Channel = "#bench";
  // The length of every flood line, CR LF included.
  static std::size_t LineLength();
  // The sequence number in a flood message's text ("message N: ..."); nullopt
  // for other texts.
  static std::optional<std::uint64_t> Sequence(std::string_view text);

  // Flood bytes written to the socket so far (whole lines and a part).
  std::uint64_t FloodBytes() const;
  // The bytes sent before the flood: the registration, the JOIN and NAMES.
  std::uint64_t PreambleBytes() const;
  // The bytes the client has read from its socket so far, from the kernel's
  // count for the client's own socket in this process (nullopt when there is
  // none). Exact while the client is not reading, e.g. from its handler on a
  // one-thread engine.
  std::optional<std::uint64_t> ClientBytesRead() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace irc::testing
