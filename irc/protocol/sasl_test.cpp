// The SASL login driven directly with the server's lines and the time, its
// lines, events and deadlines recorded by a sink: no socket, no clock.
#include "irc/protocol/sasl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace irc::detail {
namespace {

using namespace std::chrono_literals;

// Acknowledged is given t0 and Arm subtracts it again, so a deadline thirty seconds away reads
// "arm +30s" whatever the offset is.
const Clock::time_point t0 = Clock::time_point() + 1000s;

// Writes what the session asks of the connection, one entry each.
struct Recorder : SessionSink {
  // One vector for every kind of call, so the order between them is checked too, such as a cancel
  // coming before its error event.
  std::vector<std::string> out;
  void QueueLine(std::string line, std::function<void()>) override { out.push_back("queue " + line); }
  void EmitEvent(Event event) override { out.push_back("event " + event.Name() + " " + event.Text); }
  void Redial(std::string address, bool, std::function<void()>) override { out.push_back("redial " + address); }
  void SendNow(std::string_view line) override { out.push_back("send " + std::string(line)); }
  void Quit(std::string line) override { out.push_back("quit " + line); }
  // The kind of deadline is not recorded. Dividing by 1s gives a whole number and drops the
  // fraction, so t0 + 30.9s would also read "arm +30s".
  void Arm(Deadline, std::optional<Clock::time_point> at) override {
    out.push_back(at ? "arm +" + std::to_string((*at - t0) / 1s) + "s" : "cancel");
  }
};

// An empty mechanism ends up as PLAIN in the cases below. The credentials fix the payload they
// expect: NUL u NUL p is the bytes 00 75 00 70, which is AHUAcA== in base64.
Config login(std::string mechanism = {}, bool continueOnFailure = false) {
  Config c;
  c.SASLUser = "u";
  c.SASLPassword = "p";
  c.SASLMechanism = std::move(mechanism);
  c.SASLContinueOnFailure = continueOnFailure;
  return c;
}

// Steps, one a word with its argument:
//   offer [VALUE]  the listing named "sasl" (with "=VALUE")
//   end [welcomed] the listing ended: whether "sasl" is asked for is recorded as "request yes|no"
//   ack / nak      CAP ACK or NAK of "sasl"
//   auth PAYLOAD   AUTHENTICATE PAYLOAD
//   NNN [TEXT]     a numeric: 900's account, or the trailing text
//   expire         the deadline passed
//   reset          a new connection
void drive(Sasl& sasl, Recorder& sink, const std::vector<std::string>& steps) {
  for (const auto& step : steps) {
    // Only the first space splits a step, so "904 SASL authentication failed: bad password"
    // becomes the word 904 with the rest as its text. Without a space, find gives npos and
    // substr(0, npos) takes the whole step.
    const auto space = step.find(' ');
    const std::string word = step.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : step.substr(space + 1);
    if (word == "offer") {
      // No space means a listing without a value, which is not the same as an empty one. The view
      // points into arg, which lives until this step ends.
      sasl.Offered(space == std::string::npos ? std::nullopt : std::optional<std::string_view>(arg));
    } else if (word == "end") {
      // Requestable runs before push_back, so what it records itself comes first: a login that was
      // not offered gives the cancel, the error and the quit, then "request no".
      sink.out.push_back(std::string("request ") + (sasl.Requestable(arg == "welcomed", sink) ? "yes" : "no"));
    } else if (word == "ack") {
      sasl.Acknowledged(
          t0, [] { return std::uint64_t(42); }, sink);
    } else if (word == "nak") {
      sasl.Refused(sink);
    } else if (word == "auth") {
      sasl.Authenticate(arg, sink);
    } else if (word == "expire") {
      sasl.Expired(sink);
    } else if (word == "reset") {
      sasl.Reset(sink);
    } else {
      // Any word not matched above lands here, so a misspelt step is not rejected. For 900 the
      // argument is passed as the account and the text is empty; for other words it is the
      // reverse.
      sasl.Numeric(word, word == "900" ? arg : "", word == "900" ? "" : arg, sink);
    }
    // Asked after each step, so "caps ended" follows the step's own entries. Taking it clears it:
    // in the deadline case the second expire adds no second entry.
    if (sasl.TakeCapsEnded()) sink.out.push_back("caps ended");
  }
}

// Each want is the whole transcript, so an extra, missing or reordered call fails the case. A
// failure records cancel, then the error event, then a QUIT; when the login may continue on
// failure, CAP END takes the QUIT's place, but only if "sasl" had been requested.
TEST(Sasl, Exchanges) {
  struct Case {
    const char* name;
    Config config;
    // Steps reach the session directly, so expire acts even where no deadline was armed. The case
    // about ignored lines ends that way, and the steps before its expire leave no entry.
    std::vector<std::string> steps;
    std::vector<std::string> want;
    Sasl::State state;
  } cases[] = {
      {"plain login",
       login(),
       {"offer", "end", "ack", "auth +", "900 acct", "903"},
       {"request yes", "arm +30s", "send AUTHENTICATE PLAIN", "send AUTHENTICATE AHUAcA==", "cancel",
        "event info.sasl acct", "send CAP END"},
       Sasl::State::Done},
      {"offered mechanisms include ours",
       login("plain"),
       {"offer EXTERNAL,PLAIN", "end"},
       {"request yes"},
       Sasl::State::Requested},
      {"not offered quits",
       login(),
       {"end"},
       {"cancel", "event error.sasl SASL not offered by the server", "quit QUIT :SASL authentication failed",
        "request no", "caps ended"},
       Sasl::State::Failed},
      {"not offered, continuing registers without sending CAP END itself",
       login({}, true),
       {"end"},
       {"cancel", "event error.sasl SASL not offered by the server", "request no"},
       Sasl::State::Failed},
      {"mechanism not offered",
       login("EXTERNAL", true),
       {"offer PLAIN", "end"},
       {"cancel", "event error.sasl SASL mechanism not offered: EXTERNAL", "request no"},
       Sasl::State::Failed},
      {"unknown mechanism fails at the acknowledgement",
       login("BOGUS", true),
       {"offer", "end", "ack"},
       {"request yes", "cancel", "event error.sasl SASL mechanism not offered: BOGUS", "send CAP END", "caps ended"},
       Sasl::State::Failed},
      {"refused",
       login({}, true),
       {"offer", "end", "nak"},
       {"request yes", "cancel", "event error.sasl SASL not offered by the server", "send CAP END", "caps ended"},
       Sasl::State::Failed},
      {"904 gives the server's words",
       login({}, true),
       {"offer", "end", "ack", "auth +", "904 SASL authentication failed: bad password"},
       {"request yes", "arm +30s", "send AUTHENTICATE PLAIN", "send AUTHENTICATE AHUAcA==", "cancel",
        "event error.sasl SASL authentication failed: bad password", "send CAP END", "caps ended"},
       Sasl::State::Failed},
      {"a numeric without words",
       login({}, true),
       {"offer", "end", "ack", "906"},
       {"request yes", "arm +30s", "send AUTHENTICATE PLAIN", "cancel", "event error.sasl SASL authentication failed",
        "send CAP END", "caps ended"},
       Sasl::State::Failed},
      {"the deadline",
       login(),
       {"offer", "end", "ack", "expire", "expire"},
       {"request yes", "arm +30s", "send AUTHENTICATE PLAIN", "cancel", "event error.sasl SASL timed out",
        "quit QUIT :SASL authentication failed", "caps ended"},
       Sasl::State::Failed},
      {"a challenge PLAIN does not expect",
       login({}, true),
       {"offer", "end", "ack", "auth +", "auth Zm9v"},
       {"request yes", "arm +30s", "send AUTHENTICATE PLAIN", "send AUTHENTICATE AHUAcA==", "send AUTHENTICATE *",
        "cancel", "event error.sasl unexpected SASL challenge", "send CAP END", "caps ended"},
       Sasl::State::Failed},
      {"lines outside an exchange are ignored",
       login(),
       {"auth +", "903", "904 no", "offer", "ack", "nak", "expire"},
       {"cancel", "event error.sasl SASL timed out", "quit QUIT :SASL authentication failed", "caps ended"},
       Sasl::State::Failed},
      {"no login configured asks for nothing", Config{}, {"offer", "end"}, {"request no"}, Sasl::State::None},
      {"once welcomed, nothing is asked", login(), {"offer", "end welcomed"}, {"request no"}, Sasl::State::None},
      {"a new connection starts again",
       login(),
       {"offer", "end", "reset", "end"},
       {"request yes", "cancel", "cancel", "event error.sasl SASL not offered by the server",
        "quit QUIT :SASL authentication failed", "request no", "caps ended"},
       Sasl::State::Failed},
  };
  for (auto& c : cases) {
    Sasl sasl;
    sasl.Configure(c.config);
    Recorder sink;
    drive(sasl, sink, c.steps);
    EXPECT_EQ(sink.out, c.want) << c.name;
    EXPECT_EQ(sasl.Phase(), c.state) << c.name;
  }
}

// One session is kept across the drive calls, so each check sees what earlier steps left. No login
// is under way when 900 arrives, yet the account is taken; reset clears it without a 901.
TEST(Sasl, AccountLastsUntilLoggedOutOrANewConnection) {
  Sasl sasl;
  sasl.Configure(login());
  Recorder sink;
  drive(sasl, sink, {"900 first"});
  EXPECT_EQ(sasl.Account(), "first");
  drive(sasl, sink, {"901"});
  EXPECT_EQ(sasl.Account(), "");
  drive(sasl, sink, {"900 second", "reset"});
  EXPECT_EQ(sasl.Account(), "");
}

}  // namespace
}  // namespace irc::detail
