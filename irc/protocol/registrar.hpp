#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "irc/clock.hpp"
#include "irc/config.hpp"
#include "irc/event.hpp"
#include "irc/protocol/nick_chain.hpp"
#include "irc/protocol/sink.hpp"

namespace irc::detail {

// The registration of one connection: the lines that introduce us, the nick
// chosen when the server refuses one, the welcome, and the deadline by which
// it must come.
class Registrar {
 public:
  // The configuration to register with (kept by the caller for as long as
  // this lives) and how long a registration may take; zero: forever.
  void Configure(const Config& config, std::chrono::milliseconds limit);

  // A new connection at now: not welcomed, no nick tried, the deadline armed
  // (the core ends the connection when it passes unwelcomed).
  void Begin(Clock::time_point now, SessionSink& sink);
  // The lines that introduce us: WEBIRC (a trusted gateway), CAP LS 302, PASS,
  // NICK and USER. current: the nick the server last gave us, kept across a
  // reconnection; empty: the configured one.
  void Introduce(std::string_view current, SessionSink& sink);
  // 001: the deadline is dropped; whether it named our nick (its first argument).
  bool Welcome(const Event& welcome, SessionSink& sink);
  // 431, 432, 433, 436 before the welcome: the next nick of the chain, or a
  // random one once it is spent.
  void NickRefused(const Event& refusal, const std::function<std::uint64_t()>& random, SessionSink& sink);

  bool Welcomed() const { return welcomed; }

 private:
  void sendNick(const std::string& candidate, bool random, SessionSink& sink);

  const Config* config = nullptr;
  std::chrono::milliseconds limit{0};
  bool welcomed = false;  // its 001 came
  NickChain nicks;
};

}  // namespace irc::detail
