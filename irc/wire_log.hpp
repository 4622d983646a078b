#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace irc {

// Which way a line crossed the wire.
enum class WireDirection {
  Read,     // from the server
  Written,  // to the server
};

// A hook that sees every line a client reads and writes (Hooks::wireLog):
// the line without its line end, its secrets masked.
using WireLog = std::function<void(WireDirection direction, std::string_view line)>;

// The line with each secret replaced by "***": the argument of PASS, the
// payload of AUTHENTICATE (not a mechanism's name, "+" or "*"), the password
// of OPER and of WEBIRC, and the text of a PRIVMSG to NickServ, or of the NS
// and NICKSERV commands, that starts with IDENTIFY or REGISTER. Commands and
// NickServ are matched in any letter case; tags and a prefix are skipped.
// Any other line comes back as it is.
std::string MaskSecrets(std::string_view line);

// One line of a wire log file, without a line end:
// "2027-01-01T16:48:00.123Z >> NICK me", the time in UTC to the millisecond,
// "<<" for a line read and ">>" for one written.
std::string WireLogLine(std::chrono::system_clock::time_point at, WireDirection direction, std::string_view line);

}  // namespace irc
