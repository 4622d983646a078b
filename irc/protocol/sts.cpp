// IRCv3 strict transport security: a plain-text connection told of a
// policy moves to TLS before registering; a secure one stores the policy,
// and later plain-text connects to that host go to TLS on its port.
#include <charconv>

#include "irc/core.hpp"
#include "irc/sts_store.hpp"
#include "irc/wire/address.hpp"

namespace irc::detail {

void Core::openStsStore() {
  if (config.STSFile.empty() || sts) return;
  sts = std::make_unique<StsStore>(config.STSFile);
  // A damaged file is reported once and then ignored.
  if (Error err = sts->Load()) stsLoadError = err.Message();
}

bool Core::applyStsPolicy(std::string& address, bool& tls) {
  if (!sts) return false;
  if (!stsLoadError.empty())
    emitOnStrand(std::make_shared<Event>(NewErrorEvent("sts", std::exchange(stsLoadError, {}))));
  if (tls) return false;
  std::string host, port;
  if (SplitHostPort(address, host, port)) return false;
  auto policy = sts->Lookup(host);
  if (!policy) return false;
  const bool bracket = host.find(':') != std::string::npos;
  address = (bracket ? "[" + host + "]" : host) + ":" + std::to_string(policy->Port);
  tls = true;
  return true;
}

void Core::noteStsOffer(std::string_view value) {
  if (!sts || !conn) return;
  std::string host, port;
  if (SplitHostPort(lastAddress, host, port)) return;
  const bool secure = bool(conn->tls);
  auto parsed = ParseStsValue(value, secure);
  if (!parsed) return;
  if (!secure) {
    // Upgrade at once, before registering: a planned reconnection.
    if (registration.welcomed || stsUpgrading) return;
    stsUpgrading = true;
    const bool bracket = host.find(':') != std::string::npos;
    std::string address = (bracket ? "[" + host + "]" : host) + ":" + std::to_string(parsed->Port);
    ownEnding = true;
    asio::post(strand, [self = shared_from_this(), address] {
      self->lastAddress = address;
      self->lastTls = true;
      self->connectOnStrand(address, true, [self](Error err) {
        self->stsUpgrading = false;
        if (err) self->emitOnStrand(std::make_shared<Event>(NewErrorEvent("dial", err.Message())));
      });
    });
    return;
  }
  std::uint16_t securePort = 0;
  std::from_chars(port.data(), port.data() + port.size(), securePort);
  if (Error err = sts->Update(host, securePort, parsed->Duration.value_or(std::chrono::seconds(0))))
    emitOnStrand(std::make_shared<Event>(NewErrorEvent("sts", err.Message())));
}

void Core::secureLinkClosed() {
  if (!sts) return;
  std::string host, port;
  if (SplitHostPort(lastAddress, host, port)) return;
  sts->Renew(host);
}

}  // namespace irc::detail
