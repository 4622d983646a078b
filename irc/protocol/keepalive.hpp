#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "irc/clock.hpp"
#include "irc/event.hpp"
#include "irc/protocol/sink.hpp"

namespace irc::detail {

// Keep-alive: PING answered, and a connection we have been silent on probed
// so that a dead one shows as a failed read or write, or as no answer by the
// probe's deadline, without flooding the server.
class KeepAlive {
 public:
  // Silence, counted from the last line sent, after which a tick probes.
  static constexpr std::chrono::seconds Silence{120};

  // How long a probe waits for anything from the server; zero: forever.
  void Configure(std::chrono::milliseconds limit) { this->limit = limit; }

  // The tick at now, the last line sent at lastSend: a silent connection is
  // probed with a PING of random tokens, its deadline armed first (anything
  // read cancels it; the core ends the connection when it passes).
  void Tick(Clock::time_point now, Clock::time_point lastSend, const std::function<std::uint64_t()>& random,
            SessionSink& sink) const;
  // PING from the server: the PONG with its parameters, at once.
  static void Ping(const Event& ping, SessionSink& sink);

 private:
  std::chrono::milliseconds limit{0};
};

// The channels of the last rejoin that have not seen their own JOIN yet: a
// refusal of one of them is the rejoin's, not a JOIN of the caller's.
class PendingRejoin {
 public:
  void Clear() { names.clear(); }
  void Add(std::string name) { names.insert(std::move(name)); }
  // Our own JOIN of the channel, or the channel forgotten.
  void Joined(std::string_view name);
  // The server refused to let us into name: whether it was a channel of the rejoin.
  bool Refused(std::string_view name);

 private:
  std::set<std::string, std::less<>> names;
};

}  // namespace irc::detail
