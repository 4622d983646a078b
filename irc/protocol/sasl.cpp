// SASL login during registration (IRCv3 sasl 3.1 and 3.2): the capability is
// requested last, CAP END waits for the outcome, and the mechanism's
// payloads go out as AUTHENTICATE lines. Nothing secret reaches an event.
#include "irc/protocol/sasl.hpp"

namespace irc::detail {

void Sasl::Configure(const Config& config) {
  mechanism = config.SASLMechanismInUse();
  user = config.SASLUser;
  password = config.SASLPassword;
  continueOnFailure = config.SASLContinueOnFailure;
}

void Sasl::Reset(SessionSink& sink) {
  account.clear();
  state = State::None;
  offered = false;
  offeredMechanisms.reset();
  session.reset();
  capsEnded = false;
  sink.Arm(SessionSink::Deadline::Sasl, std::nullopt);
}

void Sasl::Offered(std::optional<std::string_view> mechanisms) {
  offered = true;
  if (mechanisms) offeredMechanisms.emplace(*mechanisms);
}

bool Sasl::Requestable(bool welcomed, SessionSink& sink) {
  if (!Configured() || welcomed || state != State::None) return false;
  if (!offered) {
    failed("SASL not offered by the server", sink);
    return false;
  }
  // This server's own listing decides, whatever earlier ones offered.
  if (offeredMechanisms && !SaslMechanismOffered(*offeredMechanisms, mechanism)) {
    failed("SASL mechanism not offered: " + mechanism, sink);
    return false;
  }
  state = State::Requested;
  return true;
}

void Sasl::Acknowledged(Clock::time_point now, const std::function<std::uint64_t()>& random, SessionSink& sink) {
  if (state != State::Requested) return;
  auto mech = NewSaslMechanism(mechanism, user, password, random);
  if (!mech) return failed("SASL mechanism not offered: " + mechanism, sink);
  session = std::make_unique<SaslSession>(std::move(mech));
  state = State::Authenticating;
  // The deadline first: once the line is out the answer, or the clock, may move.
  sink.Arm(SessionSink::Deadline::Sasl, now + Timeout);
  sink.SendNow(session->FirstLine());
}

void Sasl::Refused(SessionSink& sink) {
  if (state == State::Requested) failed("SASL not offered by the server", sink);
}

void Sasl::Authenticate(std::string_view payload, SessionSink& sink) {
  if (state != State::Authenticating || !session) return;
  SaslSession::Output out = session->OnAuthenticate(payload);
  for (const auto& line : out.Lines) sink.SendNow(line);
  if (out.Failed()) failed(out.Failure, sink);
}

void Sasl::Numeric(std::string_view verb, std::string_view acct, std::string_view text, SessionSink& sink) {
  if (verb == "900") {
    // RPL_LOGGEDIN: "<nick> <nick!user@host> <account> :You are now logged in as <user>"
    account.assign(acct);
    return;
  }
  if (verb == "901") {
    account.clear();
    return;
  }
  if (state != State::Authenticating) return;
  if (verb == "903") {
    const std::string failure = session ? session->OnSuccess() : std::string();
    if (!failure.empty()) return failed(failure, sink);
    sink.Arm(SessionSink::Deadline::Sasl, std::nullopt);
    state = State::Done;
    session.reset();
    Event ok = NewEvent("info", "sasl");
    ok.Text = account;
    sink.EmitEvent(std::move(ok));
    sink.SendNow("CAP END");
    return;
  }
  // 902 (nick locked), 904 (failed), 905 (too long), 906 (aborted), 908
  // (mechanisms): the server's words are the trailing text.
  failed(text, sink);
}

void Sasl::Expired(SessionSink& sink) { failed("SASL timed out", sink); }

void Sasl::failed(std::string_view reason, SessionSink& sink) {
  if (state == State::Failed || state == State::Done) return;
  const bool holding = state == State::Requested || state == State::Authenticating;
  sink.Arm(SessionSink::Deadline::Sasl, std::nullopt);
  state = State::Failed;
  session.reset();
  sink.EmitEvent(
      NewErrorEvent("sasl", reason.empty() ? std::string("SASL authentication failed") : std::string(reason)));
  if (!continueOnFailure) {
    // The client's own ending, as Quit makes it: the QUIT goes out, the
    // server closes (or the deadline does), and no reconnection follows.
    sink.Quit("QUIT :SASL authentication failed");
    capsEnded = true;
    return;
  }
  if (holding) {
    sink.SendNow("CAP END");
    capsEnded = true;
  }
}

}  // namespace irc::detail
