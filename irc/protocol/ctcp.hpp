#pragma once

#include <string_view>

#include "irc/clock.hpp"
#include "irc/config.hpp"
#include "irc/event.hpp"
#include "irc/protocol/ctcp_replies.hpp"
#include "irc/protocol/sink.hpp"

namespace irc::detail {

// Answers to CTCP requests sent to our own nick (VERSION, PING, TIME,
// CLIENTINFO), rate-limited so that a flood of requests cannot fill the send
// queue or get the client killed for flooding.
class CTCPResponder {
 public:
  // A request other than ACTION, "ctcp.<verb>". It is no message for a
  // query or a channel: it reaches the status target alone, wherever it was
  // sent, and opens no query. One sent to ownNick is answered when the
  // configuration asks for replies.
  void Request(const Event& event, std::string_view ownNick, const Config& config, Clock::time_point now,
               SessionSink& sink);

 private:
  CTCPReplyLimiter limiter;
};

}  // namespace irc::detail
