/*
 * Turns the argument list into a filled Options or into a message about what is wrong, and prints
 * the usage summary. One table drives both: the parser looks a name up there and stores the value
 * through the row's member pointer, while the summary walks the same rows and reads the defaults
 * from a fresh Options. ParseCommandLine calls ParseOptions, which goes through the arguments from
 * left to right and then runs the checks that span several options or open files. The first
 * problem travels up as an optional string and ends in ExitWithUsage. Durations have their own
 * reader and writer, shared by values, defaults and messages.
 */
#include "cmd/wrenshell/options.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <variant>

#include "irc/tls_files.hpp"
#include "irc/version.hpp"

namespace wrenshell {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

using Field = std::variant<std::string Options::*, bool Options::*, milliseconds Options::*>;

// The type held by field decides how a value is read: text is stored as it stands, a bool goes
// through parseBool, a duration through checkDuration. A new option of one of these types needs a
// member in Options and a row in the table, but no change to the parser.
struct OptionSpec {
  const char* name;
  const char* placeholder;  // the value's name in the summary; unused for booleans
  const char* help;
  // A pointer to a member, not to a value, so the same row serves both the Options being filled
  // and the default one behind the summary.
  Field field;
};

// In the order of the summary.
const OptionSpec optionSpecs[] = {
    {"nick", "string", "The client nick", &Options::nick},
    {"alts", "string", "Alternative nicks to use", &Options::alts},
    {"user", "string", "The client user/ident", &Options::user},
    {"pass", "string", "The server password", &Options::pass},
    {"server", "string", "The server to connect to", &Options::server},
    {"ssl", nullptr, "Whether to connect securely", &Options::ssl},
    {"reconnect", nullptr, "Reconnect after the connection is lost", &Options::reconnect},
    {"reconnect-min", "duration", "First delay before reconnecting", &Options::reconnectMin},
    {"reconnect-max", "duration", "Largest delay before reconnecting", &Options::reconnectMax},
    {"ctcp-replies", nullptr, "Answer CTCP VERSION, PING, TIME and CLIENTINFO", &Options::ctcpReplies},
    {"sasl-user", "string", "Account name to log in with (SASL PLAIN or SCRAM-SHA-256)", &Options::saslUser},
    {"sasl-pass", "string", "Its password", &Options::saslPass},
    {"sasl-mech", "string", "SASL mechanism: PLAIN, SCRAM-SHA-256 or EXTERNAL (PLAIN when -sasl-user is set)",
     &Options::saslMech},
    {"sasl-fail", "string", "What a failed login does: disconnect or continue (register without an account)",
     &Options::saslFail},
    {"cert", "file", "PEM file with the client certificate (and its key, unless -key is given)", &Options::cert},
    {"key", "file", "PEM file with the client certificate's private key", &Options::key},
    {"ssl-ca", "file", "PEM file of CA certificates to trust instead of the system's", &Options::sslCa},
    {"sts-file", "file", "Where to keep STS policies; setting it turns STS on", &Options::stsFile},
    {"bind", "address", "Local address to connect from (IPv4 or IPv6, with :port or [v6]:port for a port)",
     &Options::bind},
    {"proxy", "url", "Proxy to connect through: socks5://[user:pass@]host:port or http://[user:pass@]host:port",
     &Options::proxy},
    {"wire-log", "file", "Append every line read and written, secrets masked, to this file", &Options::wireLog},
    {"caps", "list", "Further IRCv3 capabilities to request when offered, comma-separated", &Options::caps},
    {"route-own-messages", nullptr, "Show our own messages to a nick (echoed, or from the bouncer) in its query",
     &Options::routeOwnMessages},
    {"monitor", "list", "Nicks to watch with MONITOR, comma-separated", &Options::monitor},
    {"bot", nullptr, "Mark the client as a bot when the server has bot mode", &Options::bot},
    {"version", nullptr, "Print the version and exit", &Options::version},
};

// Only these exact spellings count. "yes", "tRUE" and the empty text of "-ssl=" give nullopt,
// which ParseOptions reports as an invalid boolean.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// name comes without its dash, which is added here, so "--nick" and "-nick" are reported alike.
// The tests compare these texts word for word.
std::string invalidValue(std::string_view value, std::string_view name, std::string_view why) {
  std::string m = "invalid value \"";
  m.append(value).append("\" for flag -").append(name).append(": ").append(why);
  return m;
}

// Returns nullopt on success and writes out only then. The sign is tested first because
// ParseDuration knows no signs: "-1s" would otherwise be called malformed instead of not positive.
std::optional<std::string> checkDuration(std::string_view value, std::string_view name, milliseconds& out) {
  if (value.starts_with('-')) return invalidValue(value, name, "the duration must be positive");
  auto d = ParseDuration(value);
  if (!d) return invalidValue(value, name, "not a duration (like 500ms, 2s or 1m30s)");
  // Zero is tested before the lower limit to get its own message: "0m0s" must be positive, while
  // "0.5ms" (500000 ns) must be at least 1ms.
  if (*d == nanoseconds::zero()) return invalidValue(value, name, "the duration must be positive");
  if (*d < milliseconds(1)) return invalidValue(value, name, "the duration must be at least 1ms");
  // Far beyond any useful wait, and short of the clock's range.
  if (*d > std::chrono::hours(24)) return invalidValue(value, name, "the duration must be at most 24h");
  // The cast drops what is below a millisecond, so "1.0005s" becomes 1000ms. The limits above were
  // tested on the full nanoseconds, before anything was cut off.
  out = std::chrono::duration_cast<milliseconds>(*d);
  return std::nullopt;
}

// A file the client reads at start-up: it must exist and be readable now, so
// that a typing mistake is a bad option instead of a failure after connecting.
std::optional<std::string> checkReadable(const std::string& path, std::string_view name) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return invalidValue(path, name, std::string("cannot read ") + path + ": " + std::strerror(errno));
  struct stat st {};
  std::optional<std::string> problem;
  char byte;
  // A directory can be opened for reading, so it has to be told apart by its type. The one-byte
  // read finds files that open but cannot be read; an empty file returns 0 and passes.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    problem = invalidValue(path, name, std::string("cannot read ") + path + ": " + std::strerror(EISDIR));
  else if (::read(fd, &byte, 1) < 0)
    problem = invalidValue(path, name, std::string("cannot read ") + path + ": " + std::strerror(errno));
  ::close(fd);
  return problem;
}

// Whether the private key (of -key, else the one in -cert) belongs to the
// certificate, so that a mismatch is a bad option before connecting.
std::optional<std::string> checkKeyMatchesCertificate(const Options& opts) {
  // The problem is reported under -cert even when -key names the file that holds the key.
  if (irc::Error err = irc::CheckClientCertificate(opts.cert, opts.key))
    return invalidValue(opts.cert, "cert", err.Message());
  return std::nullopt;
}

// Changes ASCII letters only, whatever the locale, and leaves digits and dashes as they are.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// The checks that look at more than one option, or at files, once all are read.
std::optional<std::string> checkOptions(Options& opts) {
  // Equal delays pass. The defaults take part too: "-reconnect-min=10m" alone fails against the
  // default maximum of 5m, and this holds whether or not -reconnect is given.
  if (opts.reconnectMin > opts.reconnectMax)
    return "-reconnect-min " + FormatDuration(opts.reconnectMin) + " is above -reconnect-max " +
           FormatDuration(opts.reconnectMax);
  // Must come before the checks below, so that the derived mechanism goes through them as a typed
  // one does. With neither option given the mechanism stays empty, which means no login.
  if (opts.saslMech.empty() && !opts.saslUser.empty()) opts.saslMech = "PLAIN";
  if (!opts.saslMech.empty()) {
    // The mechanism may be typed in either case. The message quotes it as typed, but the
    // upper-case form is what gets stored and passed on to the client's configuration.
    std::string mech = upper(opts.saslMech);
    if (mech != "PLAIN" && mech != "SCRAM-SHA-256" && mech != "EXTERNAL")
      return invalidValue(opts.saslMech, "sasl-mech", "must be PLAIN, SCRAM-SHA-256 or EXTERNAL");
    opts.saslMech = mech;
    // EXTERNAL takes the identity from the client certificate, so a user name is allowed with it
    // but not required.
    if (mech == "EXTERNAL" && opts.cert.empty()) return "-sasl-mech EXTERNAL needs -cert";
    if (mech != "EXTERNAL" && opts.saslUser.empty()) return "-sasl-mech " + mech + " needs -sasl-user";
  }
  // Compared exactly, unlike the mechanism, and also when no login is asked for; "-sasl-fail=" is
  // refused as well.
  if (opts.saslFail != "disconnect" && opts.saslFail != "continue")
    return invalidValue(opts.saslFail, "sasl-fail", "must be disconnect or continue");
  if (!opts.key.empty() && opts.cert.empty()) return "-key needs -cert";
  // Checked in this order, and the first problem wins. An empty path means the option was not
  // given.
  for (auto [path, name] : {std::pair{&opts.cert, "cert"}, {&opts.key, "key"}, {&opts.sslCa, "ssl-ca"}})
    if (!path->empty())
      if (auto problem = checkReadable(*path, name)) return problem;
  // Comes after the readability check, so a missing file is reported with the system's error text.
  if (!opts.sslCa.empty()) {
    if (irc::Error err = irc::CheckCAFile(opts.sslCa)) return invalidValue(opts.sslCa, "ssl-ca", err.Message());
  }
  if (!opts.wireLog.empty()) {
    // Made now if need be, so that a path that cannot be written is a bad option.
    const int fd = ::open(opts.wireLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // The flags are those wireLogTo uses when it opens the file again for the client. Mode 0600
    // matters only when the file is created here.
    if (fd < 0)
      return invalidValue(opts.wireLog, "wire-log",
                          std::string("cannot append to ") + opts.wireLog + ": " + std::strerror(errno));
    ::close(fd);
  }
  // Comes last, when both files are known to be readable.
  if (!opts.cert.empty()) return checkKeyMatchesCertificate(opts);
  return std::nullopt;
}

}  // namespace

// An option given twice keeps its last value. When a message is returned, opts may already hold
// the values read before the problem.
std::optional<std::string> ParseOptions(std::span<char* const> args, Options& opts) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" ends the options like any plain word. The length test also makes arg[1] valid
    // below.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return "bad flag syntax: " + std::string(arg);
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Only the first "=" separates, so "-pass=a=b" gives the value "a=b". "-nick=" gives an empty
    // value, which is not the same as none.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") return std::string();
    const OptionSpec* spec = nullptr;
    for (const auto& o : optionSpecs)
      if (name == o.name) spec = &o;
    if (!spec) return "flag provided but not defined: -" + std::string(name);
    // A boolean takes a value only after "=". In "-ssl false" the option becomes true, and parsing
    // then stops at "false" as a non-option.
    if (auto flag = std::get_if<bool Options::*>(&spec->field)) {
      auto b = value ? parseBool(*value) : std::optional<bool>(true);
      if (!b) return "invalid boolean value \"" + std::string(*value) + "\" for -" + std::string(name);
      opts.** flag = *b;
      continue;
    }
    // The next argument is taken whatever it looks like, so "-reconnect-min -1s" reaches
    // checkDuration as "-1s" instead of being read as an option.
    if (!value) {
      if (i + 1 >= args.size()) return "flag needs an argument: -" + std::string(name);
      value = args[++i];
    }
    if (auto text = std::get_if<std::string Options::*>(&spec->field)) {
      opts.** text = std::string(*value);
    } else if (auto problem = checkDuration(*value, name, opts.*std::get<milliseconds Options::*>(spec->field))) {
      return problem;
    }
  }
  // The version is printed whatever else the command line asks for.
  if (opts.version) return std::nullopt;
  return checkOptions(opts);
}

// An empty problem is a request for help: the summary then comes without a line before it, and the
// exit status is still 2.
void ExitWithUsage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
  const Options defaults;
  std::fprintf(stderr, "Usage of wrenshell:\n");
  for (const auto& o : optionSpecs) {
    // Booleans must be handled apart, as their placeholder is null and cannot be printed as text.
    if (std::holds_alternative<bool Options::*>(o.field)) {
      std::fprintf(stderr, "  -%s\n    \t%s\n", o.name, o.help);
      continue;
    }
    std::fprintf(stderr, "  -%s %s\n    \t%s", o.name, o.placeholder, o.help);
    if (auto text = std::get_if<std::string Options::*>(&o.field)) {
      const std::string& d = defaults.**text;
      if (!d.empty()) std::fprintf(stderr, " (default \"%s\")", d.c_str());
    } else {
      std::fprintf(stderr, " (default %s)",
                   FormatDuration(defaults.*std::get<milliseconds Options::*>(o.field)).c_str());
    }
    std::fprintf(stderr, "\n");
  }
  std::exit(2);
}

Options ParseCommandLine(int argc, char** argv) {
  Options opts;
  std::span<char* const> args(argv, std::size_t(argc));
  // Problems come before the version: "-version -nosuch" prints the message and the summary.
  if (auto problem = ParseOptions(args.subspan(1), opts)) ExitWithUsage(*problem);
  if (opts.version) {
    std::printf("wrenshell %s\n", irc::Version());
    std::exit(0);
  }
  return opts;
}

// Adds up number and unit pairs, in any order and with repeats: "1s1s1s" is 3s. For "1.5h" whole
// is 1, fraction 5 and scale 10, so the part is 3.6e12 + 5 * 3.6e12 / 10 = 5.4e12 ns, or 90
// minutes.
std::optional<nanoseconds> ParseDuration(std::string_view s) {
  if (s == "0") return nanoseconds::zero();
  if (s.empty()) return std::nullopt;
  using i64 = std::int64_t;
  constexpr i64 maxNs = std::numeric_limits<i64>::max();
  i64 total = 0;
  while (!s.empty()) {
    // The whole part, then an optional fraction of which the digits beyond
    // nanosecond precision are dropped.
    std::size_t n = 0;
    i64 whole = 0;
    bool overflow = false;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
      // Tests before multiplying, as signed overflow is undefined. The loop still runs over the
      // remaining digits.
      if (whole > (maxNs - (s[n] - '0')) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + (s[n] - '0');
    }
    std::size_t wholeDigits = n;
    i64 fraction = 0, scale = 1;
    std::size_t fractionDigits = 0;
    if (n < s.size() && s[n] == '.') {
      for (++n; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n, ++fractionDigits) {
        // Fifteen digits are kept. Even for hours the next one is worth less than a nanosecond; it
        // is still counted and skipped.
        if (scale < 1'000'000'000'000'000) {
          fraction = fraction * 10 + (s[n] - '0');
          scale *= 10;
        }
      }
    }
    // Digits on one side of the point are enough: ".5s" and "5.s" are read, "." and "s" are not.
    if (wholeDigits + fractionDigits == 0 || overflow) return std::nullopt;
    s.remove_prefix(n);
    i64 unit;
    // "ms" has to be tried before "m", or "500ms" would be read as 500 minutes followed by a stray
    // "s".
    if (s.starts_with("ms")) {
      unit = 1'000'000;
      s.remove_prefix(2);
    } else if (s.starts_with("s")) {
      unit = 1'000'000'000;
      s.remove_prefix(1);
    } else if (s.starts_with("m")) {
      unit = 60'000'000'000;
      s.remove_prefix(1);
    } else if (s.starts_with("h")) {
      unit = 3'600'000'000'000;
      s.remove_prefix(1);
    } else {
      return std::nullopt;
    }
    // Dividing the limit keeps the product below in range: 2562047 hours fit, 2562048 do not.
    if (whole > maxNs / unit) return std::nullopt;
    i64 part = whole * unit;
    // fraction / scale of a unit; the product needs up to 102 bits.
    part += i64((static_cast<__int128>(fraction) * unit) / scale);
    if (part > maxNs - total) return std::nullopt;
    total += part;
  }
  return nanoseconds(total);
}

std::string FormatDuration(milliseconds d) {
  // No unit in the loop would match zero, and the empty text left over is not a duration to
  // ParseDuration.
  if (d == milliseconds::zero()) return "0s";
  std::string out;
  auto ms = d.count();
  if (ms < 0) {
    out = "-";
    ms = -ms;
  }
  // Runs from the largest unit down, each step passing on its remainder, and units that do not
  // occur are left out: 3723004 gives 1h, then 2m of 123004, 3s of 3004 and 4ms.
  const std::pair<std::int64_t, const char*> units[] = {{3'600'000, "h"}, {60'000, "m"}, {1'000, "s"}, {1, "ms"}};
  for (auto [size, name] : units) {
    if (ms >= size) {
      out += std::to_string(ms / size);
      out += name;
      ms %= size;
    }
  }
  return out;
}

}  // namespace wrenshell
