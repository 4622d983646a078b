/*
 * Completes, checks and prints a client's settings without changing the Config it is called on.
 * WithDefaults returns a filled-in copy, while Validate looks for bytes that would break a
 * protocol line. WriteJSON writes a basic group of settings in every case and later ones only when
 * they differ from their defaults, masking passwords and the proxy login.
 */
#include "irc/config.hpp"

#include "irc/json/writer.hpp"

namespace irc {

Config Config::WithDefaults() const {
  Config c = *this;
  // The nick has to be settled before the alternatives, which are made from it.
  if (c.Nick.empty()) c.Nick = "IrcUser";
  if (c.Alternatives.empty()) {
    c.Alternatives.reserve(9);
    for (int i = 1; i <= 9; ++i) c.Alternatives.push_back(c.Nick + std::to_string(i));
  }
  if (c.User.empty()) c.User = "IrcUser";
  if (c.RealName.empty()) c.RealName = "...";
  if (c.SendRate <= 0) c.SendRate = 2;
  return c;
}

Error Config::Validate() const {
  auto breaks = [](const std::string& s) {
    // The length of 3 keeps the NUL in the set; measured as a C string, the literal would end
    // after LF.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
  };
  auto refuse = [](std::string_view key) {
    // The message names the key and leaves out the value, so a refused password does not end up in
    // an error text.
    return Error::New("irc: config " + std::string(key) + " contains CR, LF or NUL");
  };
  // Nick goes first, so alternatives generated from a bad nick are reported under "nick".
  if (breaks(Nick)) return refuse("nick");
  for (const auto& alt : Alternatives)
    if (breaks(alt)) return refuse("alternatives");
  if (breaks(User)) return refuse("user");
  if (breaks(RealName)) return refuse("realName");
  if (breaks(Password)) return refuse("password");
  return {};
}

std::string Config::SASLMechanismInUse() const {
  std::string m = SASLMechanism;
  for (char& c : m)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // A mechanism that is set wins even without a user, so "external" gives EXTERNAL; a user alone
  // gives PLAIN.
  if (m.empty() && !SASLUser.empty()) m = "PLAIN";
  return m;
}

void Config::WriteJSON(json::Writer& w) const {
  auto list = [&](std::string_view key, const std::vector<std::string>& v) {
    w.Key(key);
    w.BeginArray();
    for (auto& s : v) w.String(s);
    w.EndArray();
  };
  w.BeginObject();
  w.Field("nick", Nick);
  list("alternatives", Alternatives);
  w.Field("user", User);
  w.Field("realName", RealName);
  w.Field("skipSslVerification", SkipSSLVerification);
  // The key is written even when no password is set, with an empty value.
  w.Field("password", Password.empty() ? std::string_view{} : std::string_view{"***"});
  w.Key("sendRate");
  w.Int(SendRate);
  list("languages", Languages);
  // A fresh Config supplies the defaults to compare with, so they are stated only in the struct. A
  // ReconnectMin of 1000 is left out, while 2000 is written.
  const Config none;
  auto ms = [&](std::string_view key, std::chrono::milliseconds v, std::chrono::milliseconds dflt) {
    if (v == dflt) return;
    w.Key(key);
    w.Int(v.count());
  };
  auto flag = [&](std::string_view key, bool v) {
    if (v) w.Field(key, true);
  };
  auto text = [&](std::string_view key, const std::string& v, bool secret = false) {
    if (!v.empty()) w.Field(key, secret ? std::string_view("***") : std::string_view(v));
  };
  flag("reconnect", Reconnect);
  ms("reconnectMin", ReconnectMin, none.ReconnectMin);
  ms("reconnectMax", ReconnectMax, none.ReconnectMax);
  ms("reconnectStable", ReconnectStable, none.ReconnectStable);
  ms("pingTimeout", PingTimeout, none.PingTimeout);
  ms("registrationTimeout", RegistrationTimeout, none.RegistrationTimeout);
  flag("ctcpReplies", CTCPReplies);
  text("ctcpVersion", CTCPVersion);
  text("saslUser", SASLUser);
  text("saslPassword", SASLPassword, true);
  text("saslMechanism", SASLMechanism);
  flag("saslContinueOnFailure", SASLContinueOnFailure);
  text("certFile", CertFile);
  text("keyFile", KeyFile);
  text("caFile", CAFile);
  text("stsFile", STSFile);
  if (MaxQueries != 0) {
    w.Key("maxQueries");
    w.Int(static_cast<std::int64_t>(MaxQueries));
  }
  text("bind", BindAddress);
  if (!Proxy.empty()) {
    // The login, if any, is kept out: "socks5://***@host:port".
    std::string shown = Proxy;
    const auto scheme = shown.find("://");
    const auto at = shown.rfind('@');
    if (scheme != std::string::npos && at != std::string::npos && at > scheme)
      shown.replace(scheme + 3, at - scheme - 3, "***");
    w.Field("proxy", shown);
  }
  flag("disableHappyEyeballs", DisableHappyEyeballs);
  text("webSocketOrigin", WebSocketOrigin);
  text("webircPassword", WebIRCPassword, true);
  text("webircGateway", WebIRCGateway);
  text("webircHost", WebIRCHost);
  text("webircIp", WebIRCIP);
  if (!Caps.empty()) list("caps", Caps);
  flag("routeOwnMessages", RouteOwnMessages);
  if (!Monitor.empty()) list("monitor", Monitor);
  flag("bot", Bot);
  w.EndObject();
}

}  // namespace irc
