#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace irc {

namespace json {
class Writer;
}

// The client's configuration, passed and stored by value.
struct Config {
  std::string Nick;                       // "nick"
  std::vector<std::string> Alternatives;  // "alternatives": tried in order when Nick is refused
  std::string User;                       // "user"
  std::string RealName;                   // "realName": last parameter of USER
  bool SkipSSLVerification = false;       // "skipSslVerification"
  std::string Password;                   // "password": sent with PASS when not empty
  std::int64_t SendRate = 0;              // "sendRate": queued lines per one-second window
  std::vector<std::string> Languages;     // "languages": most preferred first

  // Everything below is off by default; the JSON form shows only what is set.

  // Reconnecting after a lost connection (not after the client's own ending),
  // waiting ReconnectMin, doubling up to ReconnectMax, with jitter.
  bool Reconnect = false;                              // "reconnect"
  std::chrono::milliseconds ReconnectMin{1000};        // "reconnectMin"
  std::chrono::milliseconds ReconnectMax{5 * 60 * 1000};  // "reconnectMax"
  // No line within PingTimeout of the keep-alive PING, or no welcome within
  // RegistrationTimeout of connecting, ends the connection. Zero: 60 seconds
  // when Reconnect is on, never otherwise; negative: never.
  std::chrono::milliseconds PingTimeout{0};            // "pingTimeout"
  std::chrono::milliseconds RegistrationTimeout{0};    // "registrationTimeout"

  // Answers to CTCP VERSION, PING, TIME and CLIENTINFO sent to our nick.
  bool CTCPReplies = false;                            // "ctcpReplies"
  std::string CTCPVersion;                             // "ctcpVersion": empty: the library's name and version

  // SASL login during registration: "PLAIN", "SCRAM-SHA-256" or "EXTERNAL"
  // (empty: PLAIN when SASLUser is set, no login otherwise).
  std::string SASLUser;                                // "saslUser"
  std::string SASLPassword;                            // "saslPassword", written as "***"
  std::string SASLMechanism;                           // "saslMechanism"
  bool SASLContinueOnFailure = false;                  // "saslContinueOnFailure": register without an account

  // TLS: a client certificate (PEM, with its key unless KeyFile names one)
  // and CA certificates to trust instead of the system's.
  std::string CertFile;                                // "certFile"
  std::string KeyFile;                                 // "keyFile"
  std::string CAFile;                                  // "caFile"
  // Where STS policies are kept; setting it turns STS on.
  std::string STSFile;                                 // "stsFile"

  // At most this many queries open at once (0: no limit); a private message
  // from a new peer beyond it goes to the status target.
  std::size_t MaxQueries = 0;                          // "maxQueries"

  // The SASL mechanism in use, in upper case; empty when no login is set.
  std::string SASLMechanismInUse() const;

  // A copy with the defaults applied; this value stays unchanged.
  Config WithDefaults() const;
  // The password is written as "***" when set, so a logged config keeps it secret.
  void WriteJSON(json::Writer& w) const;
};

}  // namespace irc
