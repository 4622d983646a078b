// The JOIN lines of a rejoin with channel keys, and the keys of a JOIN the
// client sent. Internal to the client.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace irc::detail {

struct ChannelKey {
  std::string Channel;
  std::string Key;  // empty: none

  bool operator==(const ChannelKey&) const = default;
};

// The JOIN lines that join channels again: keyed channels first, in their
// order, as "JOIN #a,#b key1,key2", then the others in theirs, so that each
// key lines up with its channel. Lines are filled before a new one starts and
// are at most 510 bytes without CR LF; a channel is never split across lines.
// Without keys the lines are those of a plain rejoin. A key the line cannot
// carry (one with a space, a comma or a control byte, or one that does not fit
// a line with its channel) is dropped, so the server refuses that channel as
// it would any wrong key; a name too long for any line goes alone on one.
std::vector<std::string> RejoinLines(std::span<const ChannelKey> channels);

// The channels of a JOIN line the client sent ("JOIN #c1,#c2 k1,k2", the verb
// in any letter case, with or without tags), each with the key given for it,
// in the line's order. Other lines, and "JOIN 0" (leave all), give none.
std::vector<ChannelKey> SentJoinKeys(std::string_view line);

}  // namespace irc::detail
