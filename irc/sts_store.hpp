#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "irc/error.hpp"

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

// A stored policy: connect to Host with TLS on Port until Expires.
struct StsPolicy {
  std::uint16_t Port = 0;
  std::chrono::seconds Duration{0};
  std::chrono::system_clock::time_point Expires;
};

// The STS policies of every host, kept in a file. Lookup never touches the
// file; Load reads it, and each change writes it again atomically (a
// temporary file in the same directory, then rename). Policies outlive the
// process, so expiry is on the wall clock, behind a seam for tests. Host names
// are compared without regard to ASCII case. Safe to share between clients.
class StsStore {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // An empty file name keeps the policies in memory only. A null now is the
  // system clock.
  explicit StsStore(std::string file = {}, Now now = {});
  ~StsStore();
  StsStore(const StsStore&) = delete;
  StsStore& operator=(const StsStore&) = delete;

  // Reads the file. A missing file is no policy and no error; a damaged or
  // unreadable one gives an error naming the file and what is wrong, and the
  // store is then empty (the next change rewrites the file).
  Error Load();

  // The host's policy while it has not expired.
  std::optional<StsPolicy> Lookup(std::string_view host) const;
  // Stores the policy that a secure connection to host on port announced
  // (duration counted from now); a duration of zero removes the host's policy.
  Error Update(std::string_view host, std::uint16_t port, std::chrono::seconds duration);
  // Counts the host's policy from now again; the client calls it when a
  // secure connection to host closes. Nothing happens without a policy.
  Error Renew(std::string_view host);
  Error Remove(std::string_view host);

  const std::string& File() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace irc::detail
