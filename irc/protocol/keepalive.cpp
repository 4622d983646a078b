// Keep-alive (answering PING, probing a silent connection) and the channels
// of a rejoin still waiting for their JOIN.
#include "irc/protocol/keepalive.hpp"

#include "irc/format.hpp"

namespace irc::detail {

void KeepAlive::Tick(Clock::time_point now, Clock::time_point lastSend, const std::function<std::uint64_t()>& random,
                     SessionSink& sink) const {
  // Our PING restarts the silence, so a dead link shows as a failed write or
  // read without flooding the server.
  if (now - lastSend <= Silence) return;
  // The deadline first: once the probe is on the wire the answer may come,
  // or the clock may move, before this handler goes on.
  if (limit.count() > 0) sink.Arm(SessionSink::Deadline::Ping, After(now, limit));
  const auto a = random(), b = random(), c = random();
  sink.SendNow(Sprintf("PING :%x%x%x", a, b, c));
}

void KeepAlive::Ping(const Event& ping, SessionSink& sink) {
  std::string reply = "PONG";
  for (const auto& arg : ping.Args) {
    reply += ' ';
    reply += arg;
  }
  if (!ping.Text.empty()) {
    reply += " :";
    reply += ping.Text;
  }
  sink.SendNow(reply);
}

void PendingRejoin::Joined(std::string_view name) {
  if (auto it = names.find(name); it != names.end()) names.erase(it);
}

bool PendingRejoin::Refused(std::string_view name) {
  auto it = names.find(name);
  if (it == names.end()) return false;
  names.erase(it);
  return true;
}

}  // namespace irc::detail
