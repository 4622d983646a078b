// Answers to CTCP requests sent to our own nick (VERSION, PING, TIME,
// CLIENTINFO), rate-limited so that a flood of requests cannot fill the send
// queue or get the client killed for flooding.
#include "irc/core.hpp"
#include "irc/ircutil/ascii.hpp"
#include "irc/ircutil/ircutil.hpp"
#include "irc/protocol/ctcp_replies.hpp"

namespace irc::detail {

void Core::handleCTCPRequest(Event& event) {
  // A request other than ACTION is no message for a query or a channel: it
  // reaches the status target alone (the pipeline's default), wherever it was
  // sent, and opens no query. Only those sent to our own nick are answered.
  if (config.CTCPReplies && event.Arg(0) == nick) replyToCTCP(event);
}

void Core::replyToCTCP(Event& event) {
  if (event.Nick.empty()) return;
  const auto body = CTCPReply(event.verb, event.Text, config.CTCPVersion, [] { return LocalTime::Now(); });
  if (!body) return;
  std::string line = "NOTICE " + event.Nick + " :\001" + *body + "\001";
  // An echoed argument must not make a line no server takes.
  if (line.size() > std::size_t(ircutil::LineBudget)) return;
  if (!ctcpLimiter.Admit(ircutil::LowerASCII(event.Nick), clock->Now())) return;
  SendQueued(std::move(line), [this] { ctcpLimiter.Sent(); });
}

}  // namespace irc::detail
