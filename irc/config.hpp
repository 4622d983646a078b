#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "irc/error.hpp"

namespace irc {

namespace json {
class Writer;
}

// The client's configuration, passed and stored by value. Each member's
// comment starts with its key in the JSON form. From Reconnect on, every
// setting is off by default and the JSON form shows only what is set.
struct Config {
  std::string Nick;  // "nick"; empty: "IrcUser"
  // "alternatives": tried in order when Nick is refused; empty: Nick followed
  // by 1 to 9.
  std::vector<std::string> Alternatives;
  std::string User;                    // "user": the user name of USER; empty: "IrcUser"
  std::string RealName;                // "realName": last parameter of USER; empty: "..."
  bool SkipSSLVerification = false;    // "skipSslVerification": accept any server certificate
  std::string Password;                // "password": sent with PASS when not empty
  std::int64_t SendRate = 0;           // "sendRate": queued lines per one-second window; 0 or less: 2
  std::vector<std::string> Languages;  // "languages": most preferred first

  // "reconnect": reconnect after a lost connection (not after the client's
  // own ending), waiting ReconnectMin, doubling up to ReconnectMax, with
  // jitter of up to a fifth either way.
  bool Reconnect = false;
  std::chrono::milliseconds ReconnectMin{1000};           // "reconnectMin": the first wait
  std::chrono::milliseconds ReconnectMax{5 * 60 * 1000};  // "reconnectMax": the longest wait
  // "reconnectStable": a connection that stays ready this long starts the
  // waits again from ReconnectMin, so a server that welcomes and drops the
  // client at once is not redialled at the shortest wait for ever. Zero: 60
  // seconds; negative: at readiness.
  std::chrono::milliseconds ReconnectStable{0};
  // "pingTimeout": no line within this time of the keep-alive PING ends the
  // connection. Zero: 60 seconds when Reconnect is on, never otherwise;
  // negative: never.
  std::chrono::milliseconds PingTimeout{0};
  // "registrationTimeout": no welcome within this time of connecting ends the
  // connection. Zero and negative as for PingTimeout.
  std::chrono::milliseconds RegistrationTimeout{0};

  // "ctcpReplies": answer CTCP VERSION, PING, TIME and CLIENTINFO sent to our nick.
  bool CTCPReplies = false;
  std::string CTCPVersion;  // "ctcpVersion": empty: the library's name and version

  // "saslUser": log in with SASL during registration as this account.
  std::string SASLUser;
  std::string SASLPassword;  // "saslPassword", written as "***"
  // "saslMechanism": "PLAIN", "SCRAM-SHA-256" or "EXTERNAL" (empty: PLAIN
  // when SASLUser is set, no login otherwise).
  std::string SASLMechanism;
  bool SASLContinueOnFailure = false;  // "saslContinueOnFailure": register without an account

  // "certFile": a TLS client certificate (PEM), with its key unless KeyFile
  // names one.
  std::string CertFile;
  std::string KeyFile;  // "keyFile": the key of CertFile (PEM)
  std::string CAFile;   // "caFile": CA certificates to trust instead of the system's
  // "stsFile": where STS policies are kept; setting it turns STS on.
  std::string STSFile;

  // "maxQueries": at most this many queries open at once (0: no limit); a
  // private message from a new peer beyond it goes to the status target.
  std::size_t MaxQueries = 0;

  // "bind": the local address (IPv4 or IPv6, "[v6]:port" or "v4:port" for a
  // port too) every connection starts from; a failure to bind fails the
  // connect, never a silent fallback.
  std::string BindAddress;
  // "proxy": "socks5://[user:pass@]host:port" or "http://[user:pass@]host:port"
  // (HTTP CONNECT); the IRC server's name goes to the proxy to resolve, and
  // TLS runs inside the tunnel. Written without its login.
  std::string Proxy;
  // "disableHappyEyeballs": try a name's addresses one after another instead
  // of racing them (IPv6 first, 250 ms apart, RFC 8305).
  bool DisableHappyEyeballs = false;
  // "webSocketOrigin": the Origin header of a ws:// or wss:// connection.
  std::string WebSocketOrigin;
  // "webircPassword": as a trusted web gateway, the first line sent is
  // "WEBIRC <password> <gateway> <hostname> <ip>" (the user's host and IP).
  // The password is written as "***".
  std::string WebIRCPassword;
  std::string WebIRCGateway;  // "webircGateway"
  std::string WebIRCHost;     // "webircHost"
  std::string WebIRCIP;       // "webircIp"
  // "caps": further capabilities to request when the server offers them,
  // after the library's own (in the server's order) and before "sasl".
  // "labeled-response" brings "batch"; the library's own names and "sasl"
  // here change nothing.
  std::vector<std::string> Caps;
  // "routeOwnMessages": a message whose source is our own nick (echo-message,
  // a bouncer's self-message) and whose recipient is a nick goes to that
  // nick's query (opened for PRIVMSG and ACTION, not for NOTICE) instead of
  // the status target.
  bool RouteOwnMessages = false;
  // "monitor": nicks to watch with MONITOR from registration on.
  std::vector<std::string> Monitor;
  // "bot": once registered, set the user mode that ISUPPORT BOT names.
  bool Bot = false;

  // The SASL mechanism in use, in upper case; empty when no login is set.
  std::string SASLMechanismInUse() const;

  // An error naming the first setting that cannot go on the wire as it is
  // (a CR, LF or NUL in nick, alternatives, user, realName or password), so
  // that Connect refuses it before sending anything; none when all can.
  Error Validate() const;
  // A copy with the defaults applied; this value stays unchanged.
  Config WithDefaults() const;
  // The password is written as "***" when set, so a logged config keeps it secret.
  void WriteJSON(json::Writer& w) const;
};

}  // namespace irc
