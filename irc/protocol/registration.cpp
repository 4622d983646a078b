// The client's own reaction to every event: the frame (server time, targets
// attached by the emitter, the reaction chosen by name) and registration.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "irc/core.hpp"
#include "irc/format.hpp"
#include "irc/ircutil/ascii.hpp"
#include "irc/protocol/rejoin.hpp"

namespace irc::detail {

void Core::handleEvent(Event& event) {
  // IRCv3 server-time: the server's own time stamp of the line, kept in the
  // zone the server wrote it in.
  // Lines from the reader had it applied as they were parsed.
  if (!EventAccess::TimeSettled(event)) {
    if (auto it = event.Tags.find("time"); it != event.Tags.end()) {
      if (auto ts = Timestamp::ParseRFC3339(it->second); ts && PlausibleServerTime(*ts)) event.Time = *ts;
    }
  }

  // Events the client made with their targets attached (input for the current
  // target, the rejoin) let those targets update first. A copy, because a
  // target's Handle may not add targets but nothing stops it touching the event.
  if (!event.Targets().empty()) {
    const std::vector<TargetPtr> attached = event.Targets();
    if (Client* c = handlingClient())
      for (const auto& t : attached) guarded(event, [&] { t->Handle(event, *c); });
  }

  // One reaction per event name, compared exactly. Sorted for binary search;
  // this runs for every line, so no allocation and a handful of compares.
  using Reaction = void (Core::*)(Event&);
  static constexpr auto reactions = std::to_array<std::pair<std::string_view, Reaction>>({
      {"client.connect", &Core::handleConnect},   {"client.tick", &Core::handleTick},
      {"ctcp.action", &Core::handleMessage},      {"ctcp.clientinfo", &Core::handleCTCPRequest},
      {"ctcp.ping", &Core::handleCTCPRequest},    {"ctcp.time", &Core::handleCTCPRequest},
      {"ctcp.version", &Core::handleCTCPRequest}, {"packet.001", &Core::handleWelcome},
      {"packet.005", &Core::handleISupport},      {"packet.324", &Core::handleChannelModes},
      {"packet.352", &Core::handleWho},           {"packet.353", &Core::handleNames},
      {"packet.366", &Core::handleNames},         {"packet.376", &Core::handleEndOfMotd},
      {"packet.396", &Core::handleHostHidden},    {"packet.403", &Core::handleJoinRefused},
      {"packet.405", &Core::handleJoinRefused},   {"packet.422", &Core::handleEndOfMotd},
      {"packet.431", &Core::handleNickError},     {"packet.432", &Core::handleNickError},
      {"packet.433", &Core::handleNickError},     {"packet.436", &Core::handleNickError},
      {"packet.471", &Core::handleJoinRefused},   {"packet.473", &Core::handleJoinRefused},
      {"packet.474", &Core::handleJoinRefused},   {"packet.475", &Core::handleJoinRefused},
      {"packet.477", &Core::handleJoinRefused},   {"packet.489", &Core::handleJoinRefused},
      {"packet.900", &Core::handleSaslNumeric},   {"packet.901", &Core::handleSaslNumeric},
      {"packet.902", &Core::handleSaslNumeric},   {"packet.903", &Core::handleSaslNumeric},
      {"packet.904", &Core::handleSaslNumeric},   {"packet.905", &Core::handleSaslNumeric},
      {"packet.906", &Core::handleSaslNumeric},   {"packet.908", &Core::handleSaslNumeric},
      {"packet.account", &Core::handleUserEvent}, {"packet.authenticate", &Core::handleAuthenticate},
      {"packet.away", &Core::handleUserEvent},    {"packet.cap", &Core::handleCap},
      {"packet.chghost", &Core::handleChghost},   {"packet.join", &Core::handleJoin},
      {"packet.kick", &Core::handleKick},         {"packet.mode", &Core::handleMode},
      {"packet.nick", &Core::handleNick},         {"packet.notice", &Core::handleNotice},
      {"packet.part", &Core::handlePart},         {"packet.ping", &Core::handlePing},
      {"packet.privmsg", &Core::handleMessage},   {"packet.quit", &Core::handleUserEvent},
  });
  static_assert(std::is_sorted(reactions.begin(), reactions.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));

  // The IRCv3 extensions that were asked for may take the event instead.
  if (v3.on && ircv3Takes(event)) return;

  // Lines come in runs of one kind (a flood of PRIVMSG): the last answer first.
  const std::string_view name = event.Name();
  if (name != lastReactionName) {
    const auto it = std::lower_bound(reactions.begin(), reactions.end(), name,
                                     [](const auto& entry, std::string_view n) { return entry.first < n; });
    lastReaction = it != reactions.end() && it->first == name ? it->second : nullptr;
    lastReactionName.assign(name);
  }
  if (lastReaction) (this->*lastReaction)(event);
}

void Core::handleConnect(Event&) {
  {
    std::unique_lock lk(mutex);
    capEnabled.clear();
    // What this server offers decides the request; names learnt from an
    // earlier server would otherwise pile up in every later CAP REQ.
    capsRequested.clear();
  }
  registration.Begin(clock->Now(), *this);
  resetSasl();
  registration.Introduce(nick, *this);
}

void Core::handleWelcome(Event& event) {
  if (!registration.Welcome(event, *this)) return;
  const std::string& registered = event.Args[0];
  {
    std::unique_lock lk(mutex);
    nick = registered;
  }
  // Our own WHO reply tells us the user and host others see.
  sendf("WHO %s", registered);
}

void Core::handleNickError(Event& event) {
  registration.NickRefused(
      event, [this] { return random63(); }, *this);
}

void Core::handleWho(Event& event) {
  // RPL_WHOREPLY: <me> <channel> <user> <host> <server> <nick> <flags> :<hops> <realname>
  if (event.Args.size() < 6) return;
  // Only the event loop writes nick, so it is read here without the lock.
  if (event.Args[5] != nick) return;
  std::unique_lock lk(mutex);
  user = event.Args[2];
  host = event.Args[3];
}

// ---------------------------------------------------------------------------
// The server's ISUPPORT parameters, and readiness with the rejoin of kept
// channels.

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
  rejoining.Clear();
  for (const auto& t : router.Registered().Targets()) {
    if (t->Kind() != "channel") continue;
    std::string name = t->Name();
    // A channel without a name cannot be joined.
    if (name.empty()) continue;
    auto key = channelKeys.find(name);
    channels.push_back({name, key != channelKeys.end() ? key->second : std::string()});
    rejoining.Add(std::move(name));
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
  if (!rejoining.Refused(name)) return;
  if (const TargetPtr* t = router.Registered().FindChannelFolded(name, router.CaseMapping())) {
    auto& ch = static_cast<irc::Channel&>(**t);
    ChannelAccess::Users(ch).Clear();
    ChannelAccess::Joined(ch) = false;
    handleInTarget(*t, event);
  }
  emitEvent(NewErrorEvent("rejoin", "Rejoin of " + name + " refused: " + event.Arg(2)));
}

}  // namespace irc::detail
