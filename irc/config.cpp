#include "irc/config.hpp"

#include "irc/json/writer.hpp"

namespace irc {

Config Config::WithDefaults() const {
  Config c = *this;
  if (c.Nick.empty()) c.Nick = "IrcUser";
  if (c.Alternatives.empty()) {
    for (int i = 1; i <= 9; ++i) c.Alternatives.push_back(c.Nick + std::to_string(i));
  }
  if (c.User.empty()) c.User = "IrcUser";
  if (c.RealName.empty()) c.RealName = "...";
  if (c.SendRate <= 0) c.SendRate = 2;
  return c;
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
  w.Field("password", Password.empty() ? std::string_view{} : std::string_view{"***"});
  w.Key("sendRate");
  w.Int(SendRate);
  list("languages", Languages);
  w.EndObject();
}

}  // namespace irc
