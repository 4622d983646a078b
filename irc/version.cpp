#include "irc/version.hpp"

namespace irc {

// Compiled into the library, so that it reports the library actually loaded.
const char* Version() noexcept { return IRC_VERSION_STRING; }

}  // namespace irc
