#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace irc::detail {

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
// Decodes standard base64; the padding may be left out. Returns nullopt for
// any other character, misplaced padding or an impossible length.
std::optional<std::string> Base64Decode(std::string_view text);

// The AUTHENTICATE lines (without CR LF) that carry payload: its base64 in
// pieces of 400 bytes, then a lone "AUTHENTICATE +" when the last piece is
// exactly 400 bytes long; an empty payload is the one line "AUTHENTICATE +".
std::vector<std::string> AuthenticateLines(std::string_view payload);

// Reassembles one server challenge from the parameters of successive
// AUTHENTICATE lines ("+" or base64 pieces of at most 400 bytes; a piece
// shorter than 400 bytes or a "+" ends the challenge).
class SaslChallenge {
 public:
  enum class Status { Incomplete, Complete, Invalid };
  // Challenges are short; a longer one is Invalid, so a hostile server cannot
  // make the client buffer without end.
  static constexpr std::size_t MaxEncodedSize = 16 * 1024;

  // Adds the parameter of one AUTHENTICATE line. After Complete, Payload()
  // holds the decoded challenge until the next Add starts a new one. After
  // Invalid the challenge is dropped.
  Status Add(std::string_view param);
  const std::string& Payload() const { return payload; }

 private:
  std::string encoded;
  std::string payload;
};

// Whether the value of the "sasl" capability ("PLAIN,EXTERNAL", or empty when
// the server lists no mechanisms) allows mechanism (compared without regard
// to ASCII case).
bool SaslMechanismOffered(std::string_view capValue, std::string_view mechanism);

// One answer of a mechanism: the payload to send (raw bytes, for
// AuthenticateLines), or a failure with the text of the "error.sasl" event.
// Failure texts never contain a secret.
struct SaslReply {
  std::string Payload;
  std::string Failure;
  bool Failed() const { return !Failure.empty(); }
};

// A client-side SASL mechanism. Start answers the server's first, empty
// challenge ("AUTHENTICATE +"); Step answers each later challenge; Finish is
// called on 903 and returns the failure text when the exchange is not
// complete from the client's side (a SCRAM server that never proved that it
// knows the password), or an empty string.
class SaslMechanism {
 public:
  virtual ~SaslMechanism() = default;
  virtual std::string_view Name() const = 0;  // "PLAIN", as sent in AUTHENTICATE
  virtual SaslReply Start() = 0;
  virtual SaslReply Step(std::string_view challenge) = 0;
  virtual std::string Finish() const { return {}; }
};

// Canonical name ("PLAIN", "SCRAM-SHA-256", "EXTERNAL") of a supported
// mechanism, matched without regard to ASCII case; empty when not supported.
std::string_view SaslMechanismName(std::string_view name);

// Random draws for the SCRAM nonce, as the client's random seam gives them
// (non-negative 63-bit values); null takes them from OpenSSL's generator.
using SaslRandom = std::function<std::uint64_t()>;

// The mechanism of that name with the account's credentials, or null when
// the name is not supported. EXTERNAL ignores user and password.
std::unique_ptr<SaslMechanism> NewSaslMechanism(std::string_view name, std::string user, std::string password,
                                                SaslRandom random = {});
std::unique_ptr<SaslMechanism> NewSaslPlain(std::string user, std::string password);
std::unique_ptr<SaslMechanism> NewSaslExternal();
std::unique_ptr<SaslMechanism> NewSaslScramSha256(std::string user, std::string password, SaslRandom random = {});
// SCRAM with a fixed client nonce (printable ASCII without ','), for tests.
std::unique_ptr<SaslMechanism> NewSaslScramSha256WithNonce(std::string user, std::string password, std::string nonce);

// Drives one mechanism through the AUTHENTICATE exchange: FirstLine() is sent
// once "sasl" is acknowledged; OnAuthenticate takes the parameter of each
// AUTHENTICATE line from the server and gives the lines to send. On failure
// the lines are {"AUTHENTICATE *"} (aborting the exchange) and Failure holds
// the text of the event. OnSuccess is called on 903.
class SaslSession {
 public:
  struct Output {
    std::vector<std::string> Lines;
    std::string Failure;
    bool Failed() const { return !Failure.empty(); }
  };

  explicit SaslSession(std::unique_ptr<SaslMechanism> mechanism);
  std::string FirstLine() const;  // "AUTHENTICATE PLAIN"
  Output OnAuthenticate(std::string_view param);
  // Empty on success, else the failure text.
  std::string OnSuccess() const;

 private:
  std::unique_ptr<SaslMechanism> mech;
  SaslChallenge challenge;
  bool started = false;
  bool failed = false;
};

}  // namespace irc::detail
