// The wire log's masking of secrets and its file format.
#include "irc/wire_log.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <vector>

#include "irc/ircutil/ascii.hpp"

namespace irc {

namespace {

constexpr std::string_view mask = "***";

// Where one parameter lies in the line; a trailing one starts after its ':'.
struct Param {
  std::size_t begin;
  std::size_t end;
  bool trailing;
};

std::size_t skipSpaces(std::string_view line, std::size_t i) {
  while (i < line.size() && line[i] == ' ') ++i;
  return i;
}

std::size_t wordEnd(std::string_view line, std::size_t i) {
  const std::size_t e = line.find(' ', i);
  return e == std::string_view::npos ? line.size() : e;
}

bool startsWithWord(std::string_view text, std::string_view word) {
  if (text.size() < word.size() || !ircutil::EqualFoldASCII(text.substr(0, word.size()), word)) return false;
  return text.size() == word.size() || text[word.size()] == ' ';
}

bool identifiesToNickServ(std::string_view text) {
  return startsWithWord(text, "IDENTIFY") || startsWithWord(text, "REGISTER");
}

// AUTHENTICATE's argument that carries nothing secret: the mechanism asked
// for, an empty payload ("+") or the abort ("*"). Payloads are base64, which
// holds no '-'; the mechanisms without one are named.
bool publicAuthenticateArg(std::string_view arg) {
  if (arg == "+" || arg == "*" || arg == "PLAIN" || arg == "EXTERNAL" || arg == "ANONYMOUS") return true;
  if (arg.find('-') == std::string_view::npos) return false;
  for (char c : arg)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace

std::string MaskSecrets(std::string_view line) {
  std::size_t i = 0;
  if (i < line.size() && line[i] == '@') i = skipSpaces(line, wordEnd(line, i));
  if (i < line.size() && line[i] == ':') i = skipSpaces(line, wordEnd(line, i));
  const std::size_t commandEnd = wordEnd(line, i);
  const std::string_view command = line.substr(i, commandEnd - i);

  std::array<Param, 4> params{};  // the first four are all the rules look at
  std::size_t count = 0;
  for (i = skipSpaces(line, commandEnd); i < line.size() && count < params.size(); i = skipSpaces(line, i)) {
    if (line[i] == ':') {
      params[count++] = {i + 1, line.size(), true};
      break;
    }
    const std::size_t e = wordEnd(line, i);
    params[count++] = {i, e, false};
    i = e;
  }
  const auto text = [&](std::size_t n) { return line.substr(params[n].begin, params[n].end - params[n].begin); };

  // The span to replace, as [from, to).
  std::size_t from = 0, to = 0;
  const auto maskParam = [&](std::size_t n) {
    if (n >= count) return;
    from = params[n].begin;
    to = params[n].end;
  };
  using ircutil::EqualFoldASCII;
  if (EqualFoldASCII(command, "PASS") || EqualFoldASCII(command, "WEBIRC")) {
    maskParam(0);
  } else if (EqualFoldASCII(command, "AUTHENTICATE")) {
    if (count > 0 && !publicAuthenticateArg(text(0))) maskParam(0);
  } else if (EqualFoldASCII(command, "OPER")) {
    maskParam(1);
  } else if (EqualFoldASCII(command, "PRIVMSG")) {
    // "NickServ" or "NickServ@services.example".
    if (count > 1) {
      const std::string_view to0 = text(0).substr(0, text(0).find('@'));
      if (EqualFoldASCII(to0, "NickServ") && identifiesToNickServ(text(1))) maskParam(1);
    }
  } else if (EqualFoldASCII(command, "NS") || EqualFoldASCII(command, "NICKSERV")) {
    // The whole rest of the line is the text: "NS IDENTIFY pass" as well as "NS :IDENTIFY pass".
    if (count > 0 && identifiesToNickServ(line.substr(params[0].begin))) {
      from = params[0].begin;
      to = line.size();
    }
  }
  if (from == to) return std::string(line);
  std::string out;
  out.reserve(line.size());
  out.append(line.substr(0, from)).append(mask).append(line.substr(to));
  return out;
}

std::string WireLogLine(std::chrono::system_clock::time_point at, WireDirection direction, std::string_view line) {
  using namespace std::chrono;
  const auto ms = time_point_cast<milliseconds>(at);
  auto secs = floor<seconds>(ms);
  const auto millis = (ms - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {} {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis, direction == WireDirection::Read ? "<<" : ">>", line);
}

}  // namespace irc
