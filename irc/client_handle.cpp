// The client's own reaction to every event: the frame (server time, targets
// attached by the emitter, the reaction chosen by name) and registration.
#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "irc/client.hpp"

namespace irc {

namespace {

// "time" tags naming a year up to 2000 come from servers with an unset clock.
bool plausibleServerTime(const Timestamp& ts) {
  using namespace std::chrono;
  const auto local = ts.Instant + seconds(ts.OffsetSeconds);
  const year_month_day ymd{floor<days>(local)};
  return int(ymd.year()) > 2000;
}

}  // namespace

void Client::handleEvent(Event& event) {
  // IRCv3 server-time: the server's own time stamp of the line, kept in the
  // zone the server wrote it in.
  if (auto it = event.Tags.find("time"); it != event.Tags.end()) {
    if (auto ts = Timestamp::ParseRFC3339(it->second); ts && plausibleServerTime(*ts)) {
      event.Time = *ts;
    }
  }

  // Events the client made with their targets attached (input for the current
  // target, the rejoin) let those targets update first. A copy, because a
  // target's Handle may not add targets but nothing stops it touching the event.
  if (!event.targets.empty()) {
    const std::vector<TargetPtr> attached = event.targets;
    std::shared_lock lk(mutex);
    for (const auto& t : attached) t->Handle(event, *this);
  }

  // One reaction per event name, compared exactly. Sorted for binary search;
  // this runs for every line, so no allocation and a handful of compares.
  using Reaction = void (Client::*)(Event&);
  static constexpr auto reactions = std::to_array<std::pair<std::string_view, Reaction>>({
      {"client.connect", &Client::handleConnect},
      {"client.tick", &Client::handleTick},
      {"ctcp.action", &Client::handleMessage},
      {"packet.001", &Client::handleWelcome},
      {"packet.005", &Client::handleISupport},
      {"packet.352", &Client::handleWho},
      {"packet.353", &Client::handleNames},
      {"packet.366", &Client::handleNames},
      {"packet.376", &Client::handleEndOfMotd},
      {"packet.422", &Client::handleEndOfMotd},
      {"packet.431", &Client::handleNickError},
      {"packet.432", &Client::handleNickError},
      {"packet.433", &Client::handleNickError},
      {"packet.436", &Client::handleNickError},
      {"packet.account", &Client::handleUserEvent},
      {"packet.away", &Client::handleUserEvent},
      {"packet.cap", &Client::handleCap},
      {"packet.chghost", &Client::handleChghost},
      {"packet.join", &Client::handleJoin},
      {"packet.kick", &Client::handleKick},
      {"packet.mode", &Client::handleMode},
      {"packet.nick", &Client::handleNick},
      {"packet.notice", &Client::handleNotice},
      {"packet.part", &Client::handlePart},
      {"packet.ping", &Client::handlePing},
      {"packet.privmsg", &Client::handleMessage},
      {"packet.quit", &Client::handleUserEvent},
  });
  static_assert(std::is_sorted(reactions.begin(), reactions.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));

  const std::string_view name = event.Name();
  const auto it = std::lower_bound(reactions.begin(), reactions.end(), name,
                                   [](const auto& entry, std::string_view n) { return entry.first < n; });
  if (it != reactions.end() && it->first == name) (this->*(it->second))(event);
}

void Client::handleConnect(Event&) {
  {
    std::unique_lock lk(mutex);
    capEnabled.clear();
    // What this server offers decides the request; names learnt from an
    // earlier server would otherwise pile up in every later CAP REQ.
    capsRequested.clear();
  }
  Send("CAP LS 302");
  if (!config.Password.empty()) Sendf("PASS :%s", config.Password);
  std::string registerAs;
  {
    std::shared_lock lk(mutex);
    registerAs = nick;
  }
  // A reconnection keeps the nick the server last gave us.
  if (registerAs.empty()) registerAs = config.Nick;
  Sendf("NICK %s", registerAs);
  Sendf("USER %s 8 * :%s", config.User, config.RealName);
}

void Client::handleWelcome(Event& event) {
  if (event.Args.empty()) return;
  const std::string& registered = event.Args[0];
  {
    std::unique_lock lk(mutex);
    nick = registered;
  }
  // Our own WHO reply tells us the user and host others see.
  Sendf("WHO %s", registered);
}

void Client::handleNickError(Event& event) {
  {
    std::shared_lock lk(mutex);
    if (!nick.empty()) return;  // registered already: the server keeps our nick
  }
  if (event.Args.size() < 2) return;
  const std::string& refused = event.Args[1];

  const std::string* previous = &config.Nick;
  for (const auto& alt : config.Alternatives) {
    if (refused == *previous) {
      Sendf("NICK %s", alt);
      return;
    }
    previous = &alt;
  }
  Sendf("NICK %s%05d", config.Nick, static_cast<int>(random63() % 99999));
}

void Client::handleWho(Event& event) {
  // RPL_WHOREPLY: <me> <channel> <user> <host> <server> <nick> <flags> :<hops> <realname>
  if (event.Args.size() < 6) return;
  // Only the event loop writes nick, so it is read here without the lock.
  if (event.Args[5] != nick) return;
  std::unique_lock lk(mutex);
  user = event.Args[2];
  host = event.Args[3];
}

}  // namespace irc
