#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "irc/error.hpp"
#include "irc/protocol/sts.hpp"

namespace irc::detail {

// The STS policies of every host, kept in a file. Lookup never touches the
// file; Load reads it, and each change writes it again atomically (a
// temporary file in the same directory, then rename). Policies outlive the
// process, so expiry is on the wall clock, behind a seam for tests. Host names
// are compared without regard to ASCII case. Safe to share between clients.
class StsStore final : public StsPolicies {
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
  std::optional<StsPolicy> Lookup(std::string_view host) const override;
  // Stores the policy that a secure connection to host on port announced
  // (duration counted from now); a duration of zero removes the host's policy.
  Error Update(std::string_view host, std::uint16_t port, std::chrono::seconds duration) override;
  // Counts the host's policy from now again; the client calls it when a
  // secure connection to host closes. Nothing happens without a policy.
  Error Renew(std::string_view host) override;
  Error Remove(std::string_view host);

  const std::string& File() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace irc::detail
