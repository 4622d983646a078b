// IRCv3 strict transport security (see sts.hpp).
#include "irc/protocol/sts.hpp"

#include <charconv>

#include "irc/wire/address.hpp"

namespace irc::detail {

using std::chrono::seconds;

namespace {

// Digits only, so "soon" or "-5" gives nullopt. Zero is a valid result and differs from none: on a
// secure connection it removes the stored policy.
std::optional<seconds> parseDuration(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto v = ParseStsNumber<std::uint64_t>(s);
  // All digits but too many for 64 bits: still a (very long) duration.
  if (!v || *v > std::uint64_t(MaxStsDuration.count())) return MaxStsDuration;
  return seconds(*v);
}

// host:port, with brackets around a v6 literal.
std::string joinHostPort(const std::string& host, std::uint16_t port) {
  const bool bracket = host.find(':') != std::string::npos;
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::optional<std::uint16_t> ParseStsPort(std::string_view s) {
  auto v = ParseStsNumber<std::uint32_t>(s);
  if (s.empty() || s[0] == '+' || s[0] == '-' || !v || *v == 0 || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// The first port and the first duration count even when invalid: "port=0,port=6697" leaves Port at
// 0, so a plain connection gets nullopt.
std::optional<StsValue> ParseStsValue(std::string_view value, bool secure) {
  StsValue v;
  bool havePort = false, haveDuration = false;
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    std::size_t eq = token.find('=');
    std::string_view key = token.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view() : token.substr(eq + 1);
    if (key == "port" && !havePort) {
      havePort = true;
      if (auto p = ParseStsPort(val)) v.Port = *p;
    } else if (key == "duration" && !haveDuration) {
      haveDuration = true;
      v.Duration = parseDuration(val);
    } else if (key == "preload") {
      v.Preload = true;
    }
  }
  if (secure ? !v.Duration : v.Port == 0) return std::nullopt;
  return v;
}

// The store is borrowed and must outlive its use here. While it is null, Apply, Offered and
// SecureLinkClosed do nothing.
void Sts::Use(StsPolicies* p, std::string err) {
  policies = p;
  loadError = std::move(err);
}

bool Sts::Apply(std::string& address, bool& tls, SessionSink& sink) {
  if (!policies) return false;
  // Comes before the tls check, so a connect that already uses TLS reports the error too.
  if (!loadError.empty()) sink.EmitEvent(NewErrorEvent("sts", std::exchange(loadError, {})));
  if (tls) return false;
  std::string host, port;
  if (SplitHostPort(address, host, port)) return false;
  auto policy = policies->Lookup(host);
  if (!policy) return false;
  // With a policy for port 6697, "irc.test:6667" becomes "irc.test:6697": the caller's port is
  // dropped.
  address = joinHostPort(host, policy->Port);
  tls = true;
  return true;
}

void Sts::Offered(std::string_view value, std::string_view address, bool secure, bool welcomed, SessionSink& sink) {
  if (!policies) return;
  std::string host, port;
  if (SplitHostPort(address, host, port)) return;
  auto parsed = ParseStsValue(value, secure);
  if (!parsed) return;
  if (!secure) {
    // Upgrade at once, before registering: a planned reconnection.
    if (welcomed || upgrading) return;
    // Set before Redial, so a second offer during the dial is ignored. The callback clears it
    // whether or not the dial connected, so a later offer can try again; it captures this, which
    // must still exist then.
    upgrading = true;
    sink.Redial(joinHostPort(host, parsed->Port), true, [this] { upgrading = false; });
    return;
  }
  // The port stored is the one this connection uses; a port in the offered value plays no part
  // once secure.
  std::uint16_t securePort = 0;
  std::from_chars(port.data(), port.data() + port.size(), securePort);
  if (Error err = policies->Update(host, securePort, parsed->Duration.value_or(seconds(0))))
    sink.EmitEvent(NewErrorEvent("sts", err.Message()));
}

// Policies are looked up by host alone, so the port is split off and not used.
void Sts::SecureLinkClosed(std::string_view address) {
  if (!policies) return;
  std::string host, port;
  if (SplitHostPort(address, host, port)) return;
  policies->Renew(host);
}

}  // namespace irc::detail
