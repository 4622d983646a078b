// A connection's session beyond the wire: noticing a dead server (the
// keep-alive and registration deadlines), reconnecting after a lost
// connection, and leaving cleanly with Quit.
#include <asio/post.hpp>
#include <future>

#include "irc/core.hpp"
#include "irc/ircutil/ascii.hpp"

namespace irc::detail {

namespace {

constexpr std::chrono::milliseconds defaultDeadline{60'000};

// Zero: on with reconnection only; negative: off.
std::chrono::milliseconds effective(std::chrono::milliseconds configured, bool reconnect) {
  if (configured.count() < 0) return std::chrono::milliseconds{0};
  if (configured.count() == 0) return reconnect ? defaultDeadline : std::chrono::milliseconds{0};
  return configured;
}

}  // namespace

void Core::beginSession() {
  registration = Registration{};
  const auto limit = effective(config.RegistrationTimeout, config.Reconnect);
  if (limit.count() == 0 || !conn) return;
  std::weak_ptr<Link> weak = conn;
  registrationTimer->At(clock->Now() + limit, [this, weak] {
    if (auto link = weak.lock(); link && link == conn && !registration.welcomed) failLink(link, "registration timeout");
  });
}

void Core::armPingDeadline() {
  const auto limit = effective(config.PingTimeout, config.Reconnect);
  if (limit.count() == 0 || !conn || pingTimer->Armed()) return;
  std::weak_ptr<Link> weak = conn;
  pingTimer->At(clock->Now() + limit, [this, weak] {
    if (auto link = weak.lock(); link && link == conn) failLink(link, "ping timeout");
  });
}

void Core::failLink(const std::shared_ptr<Link>& link, std::string_view reason) {
  closeLink(*link);
  link->closedByUs = false;  // the server's silence ended it, not us
  linkEnded(link, {}, reason);
}

void Core::noteOwnEnding(std::string_view line) {
  // A QUIT sent by any path is the client's own ending: no reconnection.
  if (line.size() >= 4 && ircutil::EqualFoldASCII(line.substr(0, 4), "QUIT") && (line.size() == 4 || line[4] == ' '))
    ownEnding = true;
}

bool Core::reconnectWanted() const { return config.Reconnect && !ownEnding && !destroyed.load(); }

void Core::scheduleReconnect() {
  if (!reconnectWanted() || reconnectTimer->Armed() || lastAddress.empty()) return;
  if (!backoff) backoff.emplace(config.ReconnectMin, config.ReconnectMax);
  const ReconnectWait wait = backoff->Next(random63());
  emitEvent([&] {
    Event e = NewEvent("client", "reconnecting");
    e.Text = wait.Text();
    return e;
  }());
  reconnectTimer->At(clock->Now() + wait.Delay, [this] {
    if (!reconnectWanted()) return;
    std::string address = lastAddress;
    bool tls = lastTls;
    applyStsPolicy(address, tls);
    connectOnStrand(address, tls, [this](Error err) {
      if (err) emitOnStrand(std::make_shared<Event>(NewErrorEvent("dial", err.Message())));
    });
  });
}

void Core::sessionReady() {
  if (backoff) backoff->Reset();
}

// ---------------------------------------------------------------------------
// Quit.

Error Core::Quit(std::string_view reason) {
  std::string line = "QUIT :" + std::string(reason);
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return ErrInvalidLine;
  if (!MayWait()) {
    onStrand([this, line = std::move(line)] { quitOnStrand(line, nullptr); });
    return {};
  }
  auto done = std::make_shared<std::promise<Error>>();
  auto future = done->get_future();
  asio::post(strand, [self = shared_from_this(), line = std::move(line), done] {
    self->quitOnStrand(line, [done](Error err) { done->set_value(std::move(err)); });
  });
  return future.get();
}

void Core::quitOnStrand(const std::string& line, std::function<void(Error)> done) {
  ownEnding = true;
  reconnectTimer->Cancel();
  cancelAttempt();
  if (!conn) {
    if (done) done(ErrNoConnection);
    return;
  }
  // The server closes the connection once it has the QUIT; if it does not,
  // the deadline does. Armed first: once the QUIT is out the clock may move.
  std::weak_ptr<Link> weak = conn;
  quitTimer->At(clock->Now() + std::chrono::duration_cast<Clock::duration>(hooks.quitTimeout), [this, weak] {
    if (auto link = weak.lock(); link && link == conn) {
      closeLink(*link);
      linkEnded(link, asio::error::eof);
    }
  });
  if (done) quitWaiters.push_back(std::move(done));
  // Ahead of everything in the send queue, past the rate limit.
  sendOnStrand(line);
}

}  // namespace irc::detail
