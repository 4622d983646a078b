#pragma once

#include <string_view>

#include "irc/error.hpp"
#include "irc/event.hpp"

namespace irc::detail {

// ParsePacket without reading the clock: the event's time is left as it was.
Error ParsePacketRaw(std::string_view line, Event& out);
// The reader's parse of one received line: ParsePacketRaw, with the server's
// "time" tag applied when it is believable and the clock read otherwise.
Error ParseLine(std::string_view line, Event& out);

}  // namespace irc::detail
