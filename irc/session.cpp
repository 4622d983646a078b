// A connection's session beyond the wire: noticing a dead server (the
// keep-alive and registration deadlines), reconnecting after a lost
// connection, and leaving cleanly with Quit.
#include <asio/post.hpp>

#include "irc/core.hpp"
#include "irc/engine_access.hpp"
#include "irc/ircutil/ascii.hpp"
#include "irc/net/dial_gate.hpp"

namespace irc::detail {

namespace {

constexpr std::chrono::milliseconds defaultDeadline{60'000};

Clock::time_point after(Clock::time_point now, std::chrono::milliseconds wait) { return After(now, wait); }

// Zero: on with reconnection only; negative: off.
std::chrono::milliseconds effective(std::chrono::milliseconds configured, bool reconnect) {
  if (configured.count() < 0) return std::chrono::milliseconds{0};
  if (configured.count() == 0) return reconnect ? defaultDeadline : std::chrono::milliseconds{0};
  return configured;
}

}  // namespace

void Core::configureSession() {
  registration.Configure(config, effective(config.RegistrationTimeout, config.Reconnect));
  keepAlive.Configure(effective(config.PingTimeout, config.Reconnect));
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
  stableTimer->Cancel();  // the connection did not stay up
  if (!backoff) backoff.emplace(config.ReconnectMin, config.ReconnectMax);
  ReconnectWait wait = backoff->Next(random63());
  // With the herd governor on, the first return after a drop is spread over
  // the minimum back-off too.
  if (wait.Attempt == 1 && EngineAccess::Dials(*engine)->Limit() > 0) {
    const auto spread = static_cast<std::uint64_t>(std::max<std::int64_t>(config.ReconnectMin.count(), 0));
    wait.Delay += std::chrono::milliseconds(random63() % (spread + 1));
  }
  emitEvent([&] {
    Event e = NewEvent("client", "reconnecting");
    e.Text = wait.Text();
    return e;
  }());
  reconnectTimer->At(after(clock->Now(), wait.Delay), [this] {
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
  if (!backoff) return;
  if (config.ReconnectStable.count() < 0) return backoff->Reset();
  const auto stable = config.ReconnectStable.count() == 0 ? defaultDeadline : config.ReconnectStable;
  std::weak_ptr<Link> weak = conn;
  // A repeated readiness keeps the time of the first.
  if (stableTimer->Armed()) return;
  stableTimer->At(after(clock->Now(), stable), [this, weak] {
    if (auto link = weak.lock(); link && link == conn && backoff) backoff->Reset();
  });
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
  return waitOnStrand<Error>([this, line = std::move(line)](auto done) { quitOnStrand(line, std::move(done)); });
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

// ---------------------------------------------------------------------------
// The protocol's sink, and its concerns run on the strand.

void Core::QueueLine(std::string line, std::function<void()> sent) { SendQueued(std::move(line), std::move(sent)); }

void Core::EmitEvent(Event event) { emitEvent(std::move(event)); }

void Core::Redial(std::string address, bool tls, std::function<void()> done) {
  ownEnding = true;
  asio::post(strand, [self = shared_from_this(), address = std::move(address), tls, done = std::move(done)] {
    self->lastAddress = address;
    self->lastTls = tls;
    self->connectOnStrand(address, tls, [self, done](Error err) {
      if (done) done();
      if (err) self->emitOnStrand(std::make_shared<Event>(NewErrorEvent("dial", err.Message())));
    });
  });
}

void Core::SendNow(std::string_view line) { sendOnStrand(line); }

void Core::Quit(std::string line) { quitOnStrand(line, nullptr); }

void Core::Arm(Deadline which, std::optional<Clock::time_point> at) {
  switch (which) {
    case Deadline::Sasl:
      if (!at) return saslTimer->Cancel();
      saslTimer->At(*at, [this] {
        sasl.Expired(*this);
        saslCapsEnded();
      });
      return;
    case Deadline::Registration:
      if (!at) return registrationTimer->Cancel();
      if (!conn) return;
      registrationTimer->At(*at, [this, weak = std::weak_ptr<Link>(conn)] {
        if (auto link = weak.lock(); link && link == conn && !registration.Welcomed())
          failLink(link, "registration timeout");
      });
      return;
    case Deadline::Ping:
      // A probe's deadline already running is kept: the read that answers
      // it cancels it (link.cpp), and passing, it ends the connection.
      if (!at) return pingTimer->Cancel();
      if (!conn || pingTimer->Armed()) return;
      pingTimer->At(*at, [this, weak = std::weak_ptr<Link>(conn)] {
        if (auto link = weak.lock(); link && link == conn) failLink(link, "ping timeout");
      });
      return;
  }
}

void Core::handleTick(Event&) {
  keepAlive.Tick(
      clock->Now(), lastSend, [this] { return random63(); }, *this);
}

void Core::handlePing(Event& event) { KeepAlive::Ping(event, *this); }

void Core::handleAuthenticate(Event& event) {
  sasl.Authenticate(event.Arg(0), *this);
  saslCapsEnded();
}

void Core::handleSaslNumeric(Event& event) {
  const std::string_view verb = event.Verb();
  if (verb == "900" || verb == "901") {
    std::unique_lock lk(mutex);  // the account, which State reads
    return sasl.Numeric(verb, event.Arg(2), {}, *this);
  }
  sasl.Numeric(verb, {}, event.Arg(int(event.Args.size())), *this);
  saslCapsEnded();
}

void Core::saslCapsEnded() {
  if (sasl.TakeCapsEnded()) capRequests.ended = true;
}

void Core::resetSasl() {
  std::unique_lock lk(mutex);  // the account, which State reads
  sasl.Reset(*this);
}

void Core::handleCTCPRequest(Event& event) { ctcp.Request(event, nick, config, clock->Now(), *this); }

void Core::openStsStore() {
  if (config.STSFile.empty() || stsStore) return;
  stsStore = std::make_unique<StsStore>(config.STSFile);
  // A damaged file is reported once and then ignored.
  const Error err = stsStore->Load();
  sts.Use(stsStore.get(), err ? err.Message() : std::string());
}

bool Core::applyStsPolicy(std::string& address, bool& tls) { return sts.Apply(address, tls, *this); }

void Core::noteStsOffer(std::string_view value) {
  if (!conn) return;
  sts.Offered(value, lastAddress, bool(conn->tls), registration.Welcomed(), *this);
}

void Core::secureLinkClosed() { sts.SecureLinkClosed(lastAddress); }

}  // namespace irc::detail
