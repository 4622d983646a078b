#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "irc/clock.hpp"
#include "irc/config.hpp"
#include "irc/protocol/sasl_session.hpp"
#include "irc/protocol/sink.hpp"

namespace irc::detail {

// SASL login during registration (IRCv3 sasl 3.1 and 3.2): "sasl" is asked
// for last, CAP END waits for the outcome, and the mechanism's payloads go
// out as AUTHENTICATE lines. It owns the exchange, the server's offer, its
// deadline and the account it logged in as. Nothing secret reaches an event.
class Sasl {
 public:
  // How long the exchange may take once "sasl" is acknowledged.
  static constexpr std::chrono::seconds Timeout{30};

  enum class State { None, Requested, Authenticating, Done, Failed };

  // The login to make; a config without a mechanism makes none.
  void Configure(const Config& config);
  bool Configured() const { return !mechanism.empty(); }

  // A new connection: nothing offered, nothing asked, logged out.
  void Reset(SessionSink& sink);

  // The "sasl" capability of the CAP listing being read, with its value
  // ("PLAIN,EXTERNAL") when it had one.
  void Offered(std::optional<std::string_view> mechanisms);

  // At the end of a CAP listing: whether to ask for "sasl". A login the
  // server cannot take fails here.
  bool Requestable(bool welcomed, SessionSink& sink);
  // The server acknowledged "sasl": the exchange begins, its deadline Timeout
  // from now. random feeds the mechanism's nonces.
  void Acknowledged(Clock::time_point now, const std::function<std::uint64_t()>& random, SessionSink& sink);
  // The server refused "sasl".
  void Refused(SessionSink& sink);
  // AUTHENTICATE from the server, its first argument.
  void Authenticate(std::string_view payload, SessionSink& sink);
  // A SASL numeric (900 to 908): verb, its account argument (900) and its
  // trailing text.
  void Numeric(std::string_view verb, std::string_view account, std::string_view text, SessionSink& sink);
  // The deadline the sink armed has passed.
  void Expired(SessionSink& sink);

  State Phase() const { return state; }
  bool Authenticating() const { return state == State::Authenticating; }
  // The account of 900, until 901 or a new connection.
  const std::string& Account() const { return account; }
  // Whether a failure ended capability negotiation (CAP END or QUIT went
  // out) since the last call.
  bool TakeCapsEnded() { return std::exchange(capsEnded, false); }

 private:
  void failed(std::string_view reason, SessionSink& sink);

  std::string mechanism;
  std::string user;
  std::string password;
  bool continueOnFailure = false;

  State state = State::None;
  bool offered = false;                          // the current CAP listing named "sasl"
  std::optional<std::string> offeredMechanisms;  // ... and its value; none: any
  std::unique_ptr<SaslSession> session;
  std::string account;
  bool capsEnded = false;
};

}  // namespace irc::detail
