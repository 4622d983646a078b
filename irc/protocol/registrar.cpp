// Registration and nick choice: the lines that introduce us, the next nick
// when one is refused, the welcome, the registration's deadline.
#include "irc/protocol/registrar.hpp"

#include "irc/format.hpp"

namespace irc::detail {

void Registrar::Configure(const Config& c, std::chrono::milliseconds l) {
  config = &c;
  limit = l;
}

void Registrar::Begin(Clock::time_point now, SessionSink& sink) {
  welcomed = false;
  nicks = NickChain{};
  if (limit.count() > 0) sink.Arm(SessionSink::Deadline::Registration, After(now, limit));
}

void Registrar::Introduce(std::string_view current, SessionSink& sink) {
  const Config& c = *config;
  // A trusted gateway tells the user's host and IP before anything else.
  if (!c.WebIRCPassword.empty())
    sink.SendNow(Sprintf("WEBIRC %s %s %s %s", c.WebIRCPassword, c.WebIRCGateway, c.WebIRCHost, c.WebIRCIP));
  sink.SendNow("CAP LS 302");
  if (!c.Password.empty()) sink.SendNow(Sprintf("PASS :%s", c.Password));
  // A reconnection keeps the nick the server last gave us.
  sendNick(current.empty() ? c.Nick : std::string(current), false, sink);
  sink.SendNow(Sprintf("USER %s 8 * :%s", c.User, c.RealName));
}

bool Registrar::Welcome(const Event& welcome, SessionSink& sink) {
  if (welcome.Args.empty()) return false;
  welcomed = true;
  sink.Arm(SessionSink::Deadline::Registration, std::nullopt);
  return true;
}

void Registrar::NickRefused(const Event& refusal, const std::function<std::uint64_t()>& random, SessionSink& sink) {
  // Registered already on this connection: the server keeps our nick.
  if (welcomed) return;
  if (refusal.Args.size() < 2) return;
  if (auto next = nicks.AfterRefusal(refusal.Args[1], config->Nick, config->Alternatives))
    return sendNick(*next, false, sink);
  sendNick(nicks.RandomNick(config->Nick, random()), true, sink);
}

void Registrar::sendNick(const std::string& candidate, bool random, SessionSink& sink) {
  nicks.Sent(candidate, random);
  sink.SendNow(Sprintf("NICK %s", candidate));
}

}  // namespace irc::detail
