#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "irc/error.hpp"
#include "irc/protocol/sink.hpp"

namespace irc::detail {

// The value of an "sts" capability, as one connection saw it.
struct StsValue {
  std::uint16_t Port = 0;                        // "port=N"; 0 when absent
  std::optional<std::chrono::seconds> Duration;  // "duration=D"
  bool Preload = false;                          // "preload"
};

// Parses an "sts" value ("port=6697,duration=2592000"). Unknown keys are
// ignored. On a plain-text connection the policy needs a valid port, on a
// secure one a valid duration; without it the value is ignored as a whole
// (nullopt). Durations beyond a hundred years count as a hundred years.
std::optional<StsValue> ParseStsValue(std::string_view value, bool secure);

// Keeps every expiry within what the clock's time_point can hold.
inline constexpr std::chrono::seconds MaxStsDuration = std::chrono::hours(24 * 365 * 100);

// A decimal number, all of s; nullopt otherwise.
template <typename T>
std::optional<T> ParseStsNumber(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}
// A port, 1 to 65535, without a sign.
std::optional<std::uint16_t> ParseStsPort(std::string_view s);

// A stored policy: connect to Host with TLS on Port until Expires.
struct StsPolicy {
  std::uint16_t Port = 0;
  std::chrono::seconds Duration{0};
  std::chrono::system_clock::time_point Expires;
};

// Where the policies of every host are kept (the core keeps them in a file).
class StsPolicies {
 public:
  // The host's policy while it has not expired.
  virtual std::optional<StsPolicy> Lookup(std::string_view host) const = 0;
  // Stores the policy that a secure connection to host on port announced
  // (duration counted from now); a duration of zero removes the host's policy.
  virtual Error Update(std::string_view host, std::uint16_t port, std::chrono::seconds duration) = 0;
  // Counts the host's policy from now again.
  virtual Error Renew(std::string_view host) = 0;

 protected:
  ~StsPolicies() = default;
};

// IRCv3 strict transport security: a plain-text connection told of a policy
// moves to TLS before registering; a secure one stores the policy, and later
// plain-text connects to that host go to TLS on its port. Without policies
// (no STS file configured) it does nothing.
class Sts {
 public:
  // The policies to consult and keep, and the error of reading them, which is
  // reported once, at the next connect.
  void Use(StsPolicies* policies, std::string loadError);

  // Before a connect: a plain-text address whose host has a policy becomes
  // TLS on the policy's port. Whether it did.
  bool Apply(std::string& address, bool& tls, SessionSink& sink);

  // The "sts" value of the CAP listing being read; taken at its end.
  void Listed(std::string_view value) { offer.assign(value); }
  bool HasOffer() const { return !offer.empty(); }
  std::string TakeOffer() { return std::exchange(offer, {}); }

  // An offer on the connection to address (from a listing or a CAP NEW): a
  // plain-text connection not yet welcomed is upgraded at once, a secure one
  // stores the policy.
  void Offered(std::string_view value, std::string_view address, bool secure, bool welcomed, SessionSink& sink);
  // Whether this connection is ending for a secure one.
  bool Upgrading() const { return upgrading; }

  // A secure connection to address closed: its host's policy lasts from now.
  void SecureLinkClosed(std::string_view address);

 private:
  StsPolicies* policies = nullptr;
  std::string loadError;
  std::string offer;
  bool upgrading = false;
};

}  // namespace irc::detail
