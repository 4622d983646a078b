// SASL login during registration (IRCv3 sasl 3.1 and 3.2): the capability is
// requested last, CAP END waits for the outcome, and the mechanism's
// payloads go out as AUTHENTICATE lines. Nothing secret reaches an event.
#include "irc/core.hpp"
#include "irc/protocol/sasl_session.hpp"

namespace irc::detail {

namespace {

constexpr auto saslTimeout = std::chrono::seconds(30);

}  // namespace

bool Core::saslConfigured() const { return !config.SASLMechanismInUse().empty(); }

bool Core::saslRequestable() {
  if (!saslConfigured() || registration.welcomed || saslState != SaslState::None) return false;
  const std::string mech = config.SASLMechanismInUse();
  if (!saslOfferedByServer) {
    saslFailed("SASL not offered by the server");
    return false;
  }
  // This server's own listing decides, whatever earlier ones offered.
  if (saslMechanismsOffered && !SaslMechanismOffered(*saslMechanismsOffered, mech)) {
    saslFailed("SASL mechanism not offered: " + mech);
    return false;
  }
  saslState = SaslState::Requested;
  return true;
}

void Core::saslAcknowledged() {
  if (saslState != SaslState::Requested) return;
  auto mechanism = NewSaslMechanism(config.SASLMechanismInUse(), config.SASLUser, config.SASLPassword,
                                    [this] { return random63(); });
  if (!mechanism) return saslFailed("SASL mechanism not offered: " + config.SASLMechanismInUse());
  sasl = std::make_unique<SaslSession>(std::move(mechanism));
  saslState = SaslState::Authenticating;
  // The deadline first: once the line is out the answer, or the clock, may move.
  saslTimer->At(clock->Now() + saslTimeout, [this] { saslFailed("SASL timed out"); });
  sendOnStrand(sasl->FirstLine());
}

void Core::handleAuthenticate(Event& event) {
  if (saslState != SaslState::Authenticating || !sasl) return;
  SaslSession::Output out = sasl->OnAuthenticate(event.Arg(0));
  for (const auto& line : out.Lines) sendOnStrand(line);
  if (out.Failed()) saslFailed(out.Failure);
}

void Core::handleSaslNumeric(Event& event) {
  const std::string_view verb = event.Verb();
  if (verb == "900") {
    // RPL_LOGGEDIN: "<nick> <nick!user@host> <account> :You are now logged in as <user>"
    std::unique_lock lk(mutex);
    account = event.Arg(2);
    return;
  }
  if (verb == "901") {
    std::unique_lock lk(mutex);
    account.clear();
    return;
  }
  if (saslState != SaslState::Authenticating) return;
  if (verb == "903") {
    const std::string failure = sasl ? sasl->OnSuccess() : std::string();
    if (!failure.empty()) return saslFailed(failure);
    saslTimer->Cancel();
    saslState = SaslState::Done;
    sasl.reset();
    Event ok = NewEvent("info", "sasl");
    ok.Text = account;
    emitEvent(std::move(ok));
    sendOnStrand("CAP END");
    return;
  }
  // 902 (nick locked), 904 (failed), 905 (too long), 906 (aborted), 908
  // (mechanisms): the server's words are the trailing text.
  saslFailed(event.Arg(int(event.Args.size())));
}

void Core::saslFailed(const std::string& reason) {
  if (saslState == SaslState::Failed || saslState == SaslState::Done) return;
  const bool holding = saslState == SaslState::Requested || saslState == SaslState::Authenticating;
  saslTimer->Cancel();
  saslState = SaslState::Failed;
  sasl.reset();
  emitEvent(NewErrorEvent("sasl", reason.empty() ? std::string("SASL authentication failed") : reason));
  if (!config.SASLContinueOnFailure) {
    // The client's own ending, as Quit makes it: the QUIT goes out, the
    // server closes (or the deadline does), and no reconnection follows.
    quitOnStrand("QUIT :SASL authentication failed", nullptr);
    capRequests.ended = true;
    return;
  }
  if (holding) {
    sendOnStrand("CAP END");
    capRequests.ended = true;
  }
}

void Core::resetSasl() {
  {
    std::unique_lock lk(mutex);
    account.clear();
  }
  saslState = SaslState::None;
  saslOfferedByServer = false;
  saslMechanismsOffered.reset();
  sasl.reset();
  saslTimer->Cancel();
}

}  // namespace irc::detail
