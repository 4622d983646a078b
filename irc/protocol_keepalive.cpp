// Keep-alive (answering PING, probing a silent connection), the server's
// ISUPPORT parameters, and readiness with the rejoin of kept channels.
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "irc/detail/core.hpp"

namespace irc::detail {

namespace {

// RFC 1459 2.3: a line is at most 512 bytes with its CR LF.
constexpr std::size_t maxLineBytes = 510;
constexpr auto keepAliveSilence = std::chrono::seconds(120);

}  // namespace

void Core::handleTick(Event&) {
  Clock::time_point last;
  {
    last = lastSend;
  }
  // Our PING restarts the silence, so a dead link shows as a failed write or
  // read without flooding the server.
  if (clock->Now() - last > keepAliveSilence) {
    const auto a = random63(), b = random63(), c = random63();
    sendf("PING :%x%x%x", a, b, c);
  }
}

void Core::handlePing(Event& event) {
  std::string reply = "PONG";
  for (const auto& arg : event.Args) {
    reply += ' ';
    reply += arg;
  }
  if (!event.Text.empty()) {
    reply += " :";
    reply += event.Text;
  }
  sendOnStrand(reply);
}

void Core::handleISupport(Event& event) {
  // RPL_ISUPPORT: <me> <KEY[=value]>... :are supported by this server
  for (std::size_t i = 1; i < event.Args.size(); ++i) {
    const std::string_view token = event.Args[i];
    const auto eq = token.find('=');
    const bool oneEquals = eq != std::string_view::npos && token.find('=', eq + 1) == std::string_view::npos;
    isupport.Set(token.substr(0, eq), oneEquals ? token.substr(eq + 1) : std::string_view());
  }
}

void Core::handleEndOfMotd(Event&) {
  // Channels outlive a connection; on a reconnection they are joined again.
  Event rejoin = NewEvent("info", "rejoin");
  std::vector<std::string> names;
  {
    for (const auto& t : targets) {
      if (t->Kind() != "channel") continue;
      names.push_back(t->Name());
      auto id = targetIds.find(t.get());
      rejoin.addTarget(t, id != targetIds.end() ? id->second : std::string());
    }
  }

  if (!names.empty()) {
    // As many JOIN lines as it takes, each of whole names within the line
    // limit, so no channel is cut off by the server.
    std::string line;
    for (const auto& n : names) {
      if (!line.empty() && line.size() + 1 + n.size() > maxLineBytes) {
        sendOnStrand(line);
        line.clear();
      }
      line += line.empty() ? "JOIN " : ",";
      line += n;
    }
    sendOnStrand(line);
    emitEvent(std::move(rejoin));
  }

  {
    std::unique_lock lk(mutex);
    ready = true;
  }
  emitEvent(NewEvent("hook", "ready"));
}

}  // namespace irc::detail
