// IRCv3 capability negotiation (CAP LS 302, REQ, ACK, NAK, cap-notify's NEW
// and DEL) and the language request of draft/languages.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "irc/core.hpp"
#include "irc/ircutil/casemap.hpp"
#include "irc/protocol/cap_request.hpp"

namespace irc::detail {

namespace {

// The capabilities this client understands, in the order it knows them. Only
// these are ever requested; other parts of the library rely on each.
constexpr std::array<std::string_view, 11> supportedCaps{
    "server-time",        // the "time" tag sets an event's time
    "cap-notify",         // the server announces caps later with CAP NEW and CAP DEL
    "multi-prefix",       // NAMES tokens may carry every mode prefix of a member
    "userhost-in-names",  // NAMES tokens may carry nick!user@host
    "account-notify",     // ACCOUNT lines tell when a user logs in or out
    "away-notify",        // AWAY lines tell when a user goes away or comes back
    "extended-join",      // JOIN lines carry the account and real name
    "chghost",            // CHGHOST lines tell of a changed user or host
    "account-tag",        // the "account" tag names the sender's account
    "echo-message",       // the server echoes our own messages, so no local echo
    "draft/languages",    // the server offers languages; we ask for ours
};

// Bounds far above any real server's (whose listing names a few dozen
// capabilities), so that an endless listing or acknowledgement cannot take
// memory. What was kept before a bound was reached stays.
constexpr std::size_t maxListed = 1024;           // capabilities listed on one connection
constexpr std::size_t maxCapData = 1024;          // values kept (for every connection)
constexpr std::size_t maxCapDataBytes = 1 << 20;  // ... their names and values together
constexpr std::size_t maxUnrequested = 1024;      // names acknowledged unasked on one connection

bool isSupported(std::string_view name) {
  return std::find(supportedCaps.begin(), supportedCaps.end(), name) != supportedCaps.end();
}

// Splits at every single space: two spaces give an empty token, an empty text
// one empty token.
std::vector<std::string_view> splitTokens(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto sp = text.find(' ');
    out.push_back(text.substr(0, sp));
    if (sp == std::string_view::npos) return out;
    text.remove_prefix(sp + 1);
  }
}

std::string joinSpaces(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ' ';
    out += n;
  }
  return out;
}

// A decimal integer with an optional sign, the whole text and nothing else.
bool parseCount(std::string_view s, long long& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::vector<std::string> CapRequestLines(const std::vector<std::string>& names) {
  constexpr std::string_view head = "CAP REQ :";
  constexpr std::size_t maxLine = 510;
  std::vector<std::string> lines;
  for (const auto& name : names) {
    if (lines.empty() || lines.back().size() + 1 + name.size() > maxLine) {
      lines.emplace_back(head).append(name);
    } else {
      lines.back().append(1, ' ').append(name);
    }
  }
  return lines;
}

void Core::requestCaps(bool withSasl) {
  // The request repeats every name wanted so far; a long one takes several
  // lines, and registration waits for the answer to each.
  // The list stays for the connection's life: without its growth's slack.
  capsRequested.shrink_to_fit();
  std::vector<std::string> names = capsRequested;
  if (withSasl) names.emplace_back("sasl");
  const auto lines = CapRequestLines(names);
  capRequests.unanswered += lines.size();
  for (const auto& line : lines) sendOnStrand(line);
}

void Core::handleCap(Event& event) {
  // CAP <me> <subcommand> [*] :<tokens>. A server may leave out the colon of a
  // one-word last parameter, so the token list is taken by position (Arg
  // counts the trailing text as the parameter after the middle ones).
  if (event.Args.size() < 2) return;
  const std::string& sub = event.Args[1];
  // Answers count against the requests of this connection only.
  if (capRequests.link.lock() != conn) capRequests = CapRequests{conn};
  if (sub == "LS") return capListed(event);
  if (sub == "ACK") return capAcknowledged(event);
  if (sub == "NAK") return capRefused(event);
  if (sub == "NEW") return capOffered(event);
  if (sub == "DEL") return capWithdrawn(event);
}

// CAP LS: the server's listing, maybe over several lines; at its end, the request.
void Core::capListed(Event& event) {
  const bool continued = event.Args.size() >= 3 && event.Args[2] == "*";
  for (auto token : splitTokens(event.Arg(continued ? 3 : 2))) {
    const auto eq = token.find('=');
    const auto name = token.substr(0, eq);
    if (name.empty()) continue;
    if (++capRequests.listed > maxListed) {
      limitReached("cap listing", fmt::format("more than {} capabilities listed; the rest is not read", maxListed));
      break;
    }
    const bool hasValue = eq != std::string_view::npos;
    // The mechanisms of this listing are read rather than capData, which
    // keeps what earlier servers listed.
    if (name == "sasl") sasl.Offered(hasValue ? std::optional(token.substr(eq + 1)) : std::nullopt);
    if (name == "sts" && hasValue) sts.Listed(token.substr(eq + 1));
    const bool wanted = isSupported(name);
    // The configured extras follow the library's own, in the server's order.
    const bool extra = !wanted && !config.Caps.empty() && extraCapWanted(name);
    if (extra && std::find(v3.extraCapsListed.begin(), v3.extraCapsListed.end(), name) == v3.extraCapsListed.end())
      v3.extraCapsListed.emplace_back(name);
    if (!hasValue && !wanted) continue;
    // A listing may repeat names, and so may a later listing: each is asked for once.
    const bool known = std::find(capsRequested.begin(), capsRequested.end(), name) != capsRequested.end();
    if (hasValue) keepCapData(name, token.substr(eq + 1));
    std::unique_lock lk(mutex);
    if (wanted && !known) capsRequested.emplace_back(name);
  }
  if (continued) return;  // more of the listing follows
  for (auto& name : std::exchange(v3.extraCapsListed, {})) {
    std::unique_lock lk(mutex);
    if (std::find(capsRequested.begin(), capsRequested.end(), name) == capsRequested.end())
      capsRequested.push_back(std::move(name));
  }
  if (sts.HasOffer()) {
    noteStsOffer(sts.TakeOffer());
    if (sts.Upgrading()) return;  // this connection ends for a secure one
  }
  // A login asks for "sasl" last, after the capabilities we always ask for.
  const bool withSasl = sasl.Requestable(registration.Welcomed(), *this);
  saslCapsEnded();
  if (capsRequested.empty() && !withSasl) {
    sendOnStrand("CAP END");
  } else {
    requestCaps(withSasl);
  }
}

void Core::keepCapData(std::string_view name, std::string_view value) {
  auto it = capData.find(name);
  const std::size_t before = it == capData.end() ? 0 : name.size() + it->second.size();
  const std::size_t bytes = capDataBytes - before + name.size() + value.size();
  if ((it == capData.end() && capData.size() >= maxCapData) || bytes > maxCapDataBytes) {
    limitReached("cap data", fmt::format("more than {} values or {} bytes; later ones are not stored", maxCapData,
                                         maxCapDataBytes));
    return;
  }
  // capData is written only here, but CapData reads it from any thread.
  std::unique_lock lk(mutex);
  capDataBytes = bytes;
  if (it == capData.end())
    capData.emplace(std::string(name), std::string(value));
  else
    it->second.assign(value);
}

// CAP ACK: the capabilities granted.
void Core::capAcknowledged(Event& event) {
  for (auto token : splitTokens(event.Arg(2))) {
    // An empty token (a trailing or doubled space) names no capability.
    if (token.empty()) continue;
    // (An embedder may request names of its own: the bound leaves room.)
    const bool requested = token == "sasl" || isSupported(token) || capEnabled.count(token) ||
                           std::find(capsRequested.begin(), capsRequested.end(), token) != capsRequested.end();
    if (!requested && ++capRequests.unrequested > maxUnrequested) {
      limitReached("cap ack", fmt::format("more than {} names acknowledged without a request; the rest is not stored",
                                          maxUnrequested));
      continue;
    }
    {
      std::unique_lock lk(mutex);
      capEnabled[std::string(token)] = true;
    }
    if (token == "draft/languages") handleLanguages();
    if (token == "sasl") {
      sasl.Acknowledged(
          clock->Now(), [this] { return random63(); }, *this);
      saslCapsEnded();
    }
  }
  // A login in progress holds CAP END back until its outcome.
  if (capRequests.unanswered > 0) --capRequests.unanswered;
  if (!ready && capRequests.unanswered == 0 && !sasl.Authenticating()) sendOnStrand("CAP END");
}

// CAP NAK: a request refused as a whole.
void Core::capRefused(Event& event) {
  for (auto token : splitTokens(event.Arg(2))) {
    if (token == "sasl") {
      sasl.Refused(*this);
      saslCapsEnded();
    }
    std::unique_lock lk(mutex);
    if (auto it = std::find(capsRequested.begin(), capsRequested.end(), token); it != capsRequested.end()) {
      capsRequested.erase(it);
    }
  }
  if (capRequests.unanswered > 0) --capRequests.unanswered;
  // A refused login may have ended the negotiation (or the connection).
  if (capRequests.ended) return;
  if (!capsRequested.empty()) return requestCaps();
  // Everything was refused: one empty request, whose answer ends the
  // negotiation. A server that refuses that one too would otherwise get
  // empty requests for ever and never see CAP END.
  if (!capRequests.emptySent) {
    capRequests.emptySent = true;
    ++capRequests.unanswered;
    sendOnStrand("CAP REQ :");
  } else if (!ready && !capRequests.ended) {
    capRequests.ended = true;
    sendOnStrand("CAP END");
  }
}

// CAP NEW (cap-notify): capabilities offered later.
void Core::capOffered(Event& event) {
  std::vector<std::string> wanted;
  for (auto token : splitTokens(event.Arg(2))) {
    // Repeats, as in listings, are asked for once.
    if ((isSupported(token) || (!config.Caps.empty() && extraCapWanted(token))) &&
        std::find(wanted.begin(), wanted.end(), token) == wanted.end())
      wanted.emplace_back(token);
    if (token.substr(0, 4) == "sts=") noteStsOffer(token.substr(4));
  }
  for (const auto& line : CapRequestLines(wanted)) sendOnStrand(line);
}

// CAP DEL (cap-notify): capabilities withdrawn.
void Core::capWithdrawn(Event& event) {
  for (auto token : splitTokens(event.Arg(2))) {
    std::unique_lock lk(mutex);
    if (auto it = capEnabled.find(token); it != capEnabled.end() && it->second) it->second = false;
  }
}

void Core::handleLanguages() {
  // draft/languages=<max>,<code>,~<code>,...: "~" marks a code the server only
  // partly translates.
  // Only the event loop writes capData, so it reads it without the lock.
  std::string_view value;
  if (auto it = capData.find("draft/languages"); it != capData.end()) value = it->second;

  std::vector<std::string_view> offered;
  for (;;) {
    const auto comma = value.find(',');
    offered.push_back(value.substr(0, comma));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  long long maxCount = 0;
  if (!parseCount(offered[0], maxCount) || maxCount < 0) return;

  // Configured codes in preference order, each as the user wrote it; the
  // check follows every append, so a count of 0 still lets one through.
  const auto choose = [&] {
    std::vector<std::string> chosen;
    for (const auto& code : config.Languages) {
      for (std::size_t i = 1; i < offered.size(); ++i) {
        auto element = offered[i];
        if (!element.empty() && element.front() == '~') element.remove_prefix(1);
        if (!ircutil::EqualFold(code, element)) continue;
        chosen.push_back(code);
        if (static_cast<long long>(chosen.size()) >= maxCount) return chosen;
      }
    }
    return chosen;
  };
  const auto chosen = choose();
  if (!chosen.empty()) sendOnStrand("LANGUAGE " + joinSpaces(chosen));
}

}  // namespace irc::detail
