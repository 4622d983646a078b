#pragma once

#include <string>
#include <vector>

namespace irc::detail {

// The "CAP REQ :" lines that ask for names, in their order, each line within
// the 510 bytes a server takes from a client (a name too long for any line
// goes alone). No names make no lines.
std::vector<std::string> CapRequestLines(const std::vector<std::string>& names);

}  // namespace irc::detail
