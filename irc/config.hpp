#pragma once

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

  // A copy with the defaults applied; this value stays unchanged.
  Config WithDefaults() const;
  // The password is written as "***" when set, so a logged config keeps it secret.
  void WriteJSON(json::Writer& w) const;
};

}  // namespace irc
