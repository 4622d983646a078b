/*
 * Keeps a map of policies by lower-cased host under one mutex and mirrors it to a text file. Load
 * replaces the map with the file's lines, Lookup answers from the map alone, and Update, Renew and
 * Remove change the map first and then have save rewrite the whole file. A failed save therefore
 * leaves the change in force in memory while its error goes to the caller.
 */
#include "irc/sts_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace irc::detail {

namespace {

using namespace std::chrono;

// Expiries in the file beyond this (the year 2200) are damage, not policy.
constexpr std::int64_t maxExpiry = 7258118400;

// Folds A to Z only, whatever the locale. The map is ordered by exact bytes, so a key that skipped
// this step would miss its entry.
std::string hostKey(std::string_view host) {
  std::string k(host);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return k;
}

std::string errnoText(int e) { return std::strerror(e); }

}  // namespace

struct StsStore::Impl {
  std::string file;
  Now clock;
  mutable std::mutex mu;
  std::map<std::string, StsPolicy, std::less<>> policies;

  system_clock::time_point now() const { return clock ? clock() : system_clock::now(); }
  // The caller must hold mu: save walks policies without locking, and locking again here would
  // deadlock.
  Error save();
};

StsStore::StsStore(std::string file, Now now) : impl(std::make_unique<Impl>()) {
  impl->file = std::move(file);
  impl->clock = std::move(now);
}

StsStore::~StsStore() = default;

const std::string& StsStore::File() const { return impl->file; }

Error StsStore::Load() {
  std::lock_guard lk(impl->mu);
  // Cleared before anything can fail, so an error below leaves no policies from an earlier Load.
  impl->policies.clear();
  if (impl->file.empty()) return {};
  std::ifstream in(impl->file, std::ios::binary);
  if (!in) {
    int e = errno;
    if (e == ENOENT) return {};
    return Error::New("sts: cannot read " + impl->file + ": " + errnoText(e));
  }
  // Moved into the store only once the whole file has been read, so one bad line also discards the
  // good ones before it.
  std::map<std::string, StsPolicy, std::less<>> loaded;
  std::string line;
  for (int n = 1; std::getline(in, line); n++) {
    if (line.empty() || line[0] == '#') continue;
    // host port duration expiry (Unix seconds)
    std::istringstream fields(line);
    std::string host, port, duration, expiry, extra;
    fields >> host >> port >> duration >> expiry;
    auto p = ParseStsPort(port);
    auto d = ParseStsNumber<std::int64_t>(duration);
    auto x = ParseStsNumber<std::int64_t>(expiry);
    // The upper bound also keeps the conversion to clock ticks in range: 7258118400 seconds are
    // about 7.26e18 nanoseconds, and 64 bits hold about 9.22e18.
    if (host.empty() || !p || !d || *d <= 0 || *d > MaxStsDuration.count() || !x || *x < 0 || *x > maxExpiry ||
        (fields >> extra)) {
      return Error::New("sts: " + impl->file + " is damaged at line " + std::to_string(n) +
                        "; its policies are ignored");
    }
    loaded[hostKey(host)] = StsPolicy{*p, seconds(*d), system_clock::time_point(seconds(*x))};
  }
  if (in.bad()) return Error::New("sts: cannot read " + impl->file + ": " + errnoText(errno));
  impl->policies = std::move(loaded);
  return {};
}

std::optional<StsPolicy> StsStore::Lookup(std::string_view host) const {
  std::lock_guard lk(impl->mu);
  auto it = impl->policies.find(hostKey(host));
  // The instant of expiry already counts as expired. The entry stays in the map, and save leaves
  // it out of the file.
  if (it == impl->policies.end() || it->second.Expires <= impl->now()) return std::nullopt;
  return it->second;
}

Error StsStore::Update(std::string_view host, std::uint16_t port, seconds duration) {
  std::lock_guard lk(impl->mu);
  std::string key = hostKey(host);
  if (duration <= seconds(0)) {
    if (impl->policies.erase(key) == 0) return {};
  } else {
    // Load rejects a longer duration as damage, so an unclamped one would cost every policy at the
    // next start.
    duration = std::min(duration, MaxStsDuration);
    impl->policies[key] = StsPolicy{port, duration, impl->now() + duration};
  }
  return impl->save();
}

Error StsStore::Renew(std::string_view host) {
  std::lock_guard lk(impl->mu);
  auto it = impl->policies.find(hostKey(host));
  if (it == impl->policies.end()) return {};
  // An expired policy is not brought back by a connection that outlived it.
  auto now = impl->now();
  if (it->second.Expires <= now) return {};
  it->second.Expires = now + it->second.Duration;
  return impl->save();
}

Error StsStore::Remove(std::string_view host) {
  std::lock_guard lk(impl->mu);
  if (impl->policies.erase(hostKey(host)) == 0) return {};
  return impl->save();
}

Error StsStore::Impl::save() {
  if (file.empty()) return {};
  auto t = now();
  std::string text = "# STS policies: host port duration expiry (Unix seconds)\n";
  for (const auto& [host, p] : policies) {
    if (p.Expires <= t) continue;
    text += host + ' ' + std::to_string(p.Port) + ' ' + std::to_string(p.Duration.count()) + ' ' +
            std::to_string(duration_cast<seconds>(p.Expires.time_since_epoch()).count()) + '\n';
  }
  // The new contents replace the old in one rename, so a crash or a full disk
  // leaves either the old file or the new one, never half of one.
  std::string tmp = file + ".XXXXXX";
  // mkstemp writes the unique name over the six X's in tmp, which is why the later steps use tmp.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Error::New("sts: cannot write " + file + ": " + errnoText(errno));
  // Takes the error number as an argument because close and unlink may change errno.
  auto failed = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error::New("sts: cannot write " + file + ": " + errnoText(e));
  };
  // write may accept only part of the text, so off advances by what was taken and the loop goes on
  // from there.
  for (std::size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    off += std::size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (::fsync(fd) != 0) return failed(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::New("sts: cannot write " + file + ": " + errnoText(e));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::New("sts: cannot write " + file + ": " + errnoText(e));
  }
  return {};
}

}  // namespace irc::detail
