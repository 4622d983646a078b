// Keep-alive (answering PING, probing a silent connection), the server's
// ISUPPORT parameters, and readiness with the rejoin of kept channels.
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "irc/core.hpp"
#include "irc/protocol/rejoin.hpp"

namespace irc::detail {

namespace {

constexpr auto keepAliveSilence = std::chrono::seconds(120);

}  // namespace

void Core::handleTick(Event&) {
  // Our PING restarts the silence, so a dead link shows as a failed write or
  // read without flooding the server.
  if (clock->Now() - lastSend > keepAliveSilence) {
    // The deadline first: once the probe is on the wire the answer may
    // come, or the clock may move, before this handler goes on.
    armPingDeadline();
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
    const std::string_view key = token.substr(0, eq), value = oneEquals ? token.substr(eq + 1) : std::string_view();
    if (!isupport.Set(key, value)) {
      limitReached("isupport", fmt::format("more than {} parameters or {} bytes; later ones are not stored",
                                           isupport::ISupport::MaxKeys, isupport::ISupport::MaxBytes));
      continue;
    }
    if (key == "CASEMAPPING") {
      std::unique_lock lk(mutex);
      router.SetCaseMapping(value);
    }
    if (key == "STATUSMSG") router.SetStatusPrefixes(value);
  }
}

void Core::handleEndOfMotd(Event&) {
  // Channels outlive a connection; on a reconnection they are joined again,
  // with the keys they had.
  Event rejoin = NewEvent("info", "rejoin");
  std::vector<ChannelKey> channels;
  rejoining.clear();
  for (const auto& t : router.Registered().Targets()) {
    if (t->Kind() != "channel") continue;
    std::string name = t->Name();
    // A channel without a name cannot be joined.
    if (name.empty()) continue;
    auto key = channelKeys.find(name);
    channels.push_back({name, key != channelKeys.end() ? key->second : std::string()});
    rejoining.insert(std::move(name));
    EventAccess::AddTarget(rejoin, t, targetID(t.get()));
  }
  if (!channels.empty()) {
    // As many JOIN lines as it takes, each of whole names within the line
    // limit, so no channel is cut off by the server.
    for (const auto& line : RejoinLines(channels)) sendOnStrand(line);
    emitEvent(std::move(rejoin));
  }
  {
    std::unique_lock lk(mutex);
    ready = true;
  }
  sessionReady();
  emitEvent(NewEvent("hook", "ready"));
}

void Core::handleJoinRefused(Event& event) {
  // "<me> <channel> :<reason>": a channel of the rejoin the server would not
  // let us back into is not joined, whatever its old list says.
  const std::string& name = event.Arg(1);
  auto it = rejoining.find(name);
  if (it == rejoining.end()) return;
  rejoining.erase(it);
  if (const TargetPtr* t = router.Registered().FindChannelFolded(name, router.CaseMapping())) {
    auto& ch = static_cast<irc::Channel&>(**t);
    ChannelAccess::Users(ch).Clear();
    ChannelAccess::Joined(ch) = false;
    handleInTarget(*t, event);
  }
  emitEvent(NewErrorEvent("rejoin", "Rejoin of " + name + " refused: " + event.Arg(2)));
}

}  // namespace irc::detail
