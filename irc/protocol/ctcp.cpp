/*
 * Builds the NOTICE that answers a CTCP request and hands it to the sink, whose callback later
 * gives the limiter its slot back.
 */
#include "irc/protocol/ctcp.hpp"

#include <string>

#include "irc/ircutil/ascii.hpp"
#include "irc/ircutil/ircutil.hpp"

namespace irc::detail {

void CTCPResponder::Request(const Event& event, std::string_view ownNick, const Config& config, Clock::time_point now,
                            SessionSink& sink) {
  if (!config.CTCPReplies || event.Arg(0) != ownNick || event.Nick.empty()) return;
  const auto body = CTCPReply(event.Verb(), event.Text, config.CTCPVersion, [] { return LocalTime::Now(); });
  if (!body) return;
  std::string line = "NOTICE " + event.Nick + " :\001" + *body + "\001";
  // An echoed argument must not make a line no server takes.
  if (line.size() > std::size_t(ircutil::LineBudget)) return;
  // Asked last because Admit records the sender: a request dropped above uses up neither a slot
  // nor the sender's two seconds.
  if (!limiter.Admit(ircutil::LowerASCII(event.Nick), now)) return;
  sink.QueueLine(std::move(line), [this] { limiter.Sent(); });
}

}  // namespace irc::detail
