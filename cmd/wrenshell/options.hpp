// wrenshell's command line: the options, their defaults and their checks.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wrenshell {

struct Options {
  std::string nick = "Test";
  std::string alts = "Test2,Test3,Test4,Test5";
  std::string user = "test";
  std::string pass;
  std::string server = "127.0.0.1:6667";
  bool ssl = false;

  bool reconnect = false;
  std::chrono::milliseconds reconnectMin = std::chrono::seconds(1);
  std::chrono::milliseconds reconnectMax = std::chrono::minutes(5);
  bool ctcpReplies = false;

  std::string saslUser;
  std::string saslPass;
  std::string saslMech;  // "PLAIN", "SCRAM-SHA-256", "EXTERNAL" or empty for no login
  std::string saslFail = "disconnect";
  std::string cert;
  std::string key;
  std::string sslCa;
  std::string stsFile;
  std::string bind;     // the local address to connect from
  std::string proxy;    // socks5://... or http://...
  std::string wireLog;  // empty: no wire log

  bool version = false;  // print "wrenshell VERSION" and exit

  std::string caps;  // comma-separated
  bool routeOwnMessages = false;
  std::string monitor;  // comma-separated
  bool bot = false;
};

// Parses the arguments after the program's name: "-name value", "-name=value",
// "--name" likewise; a boolean alone means true. Parsing stops at the first
// argument that is not an option (or after "--"). Returns nullopt for a good
// command line (or one with -version, whose other options are then not
// checked), an empty text for a request for help and the message of what is
// wrong otherwise.
std::optional<std::string> ParseOptions(std::span<char* const> args, Options& opts);

// Writes problem (unless empty) and the option summary on standard error and
// ends the program with exit status 2.
[[noreturn]] void ExitWithUsage(const std::string& problem);

// The command line's options; a bad command line or a request for help ends
// the program through ExitWithUsage, -version after printing the version on
// standard output with exit status 0.
Options ParseCommandLine(int argc, char** argv);

// A duration as a sequence of decimal numbers, each with an optional fraction
// and a unit "ms", "s", "m" or "h" ("1m30s", "1.5s", "500ms"); nullopt when
// malformed or too large. Signs are not part of the syntax.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest text ParseDuration reads back as d: "1m30s", "5m", "500ms".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace wrenshell
