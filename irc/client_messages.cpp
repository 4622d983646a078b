// What a bot writes first: messages cut to the line, replies, joins and parts.
#include <string>
#include <string_view>

#include "irc/client.hpp"
#include "irc/ircutil/ascii.hpp"
#include "irc/ircutil/ircutil.hpp"

namespace irc {

namespace {

bool holdsLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A name that is one parameter: not empty, and no line break, NUL or space
// that would end it, or the line, early; nor a ':' that would make it the text.
bool oneParameter(std::string_view s) {
  return !s.empty() && s[0] != ':' && !holdsLineBreak(s) && s.find(' ') == std::string_view::npos;
}

// Both commands are cut to the room a PRIVMSG's relay leaves: a NOTICE's is
// a byte shorter, so its lines fit as well.
Error sendCut(Client& client, std::string_view command, std::string_view target, std::string_view text) {
  if (!oneParameter(target) || holdsLineBreak(text)) return ErrInvalidLine;
  const auto pieces = ircutil::CutForTarget(text, client.PrivmsgOverhead(target, false));
  if (pieces.empty()) return ErrTargetTooLong;
  for (const std::string& piece : pieces) client.SendQueuedf("%s %s :%s", command, target, piece);
  return {};
}

}  // namespace

Error Client::Message(std::string_view target, std::string_view text) {
  return sendCut(*this, "PRIVMSG", target, text);
}

Error Client::Notice(std::string_view target, std::string_view text) { return sendCut(*this, "NOTICE", target, text); }

Error Client::Reply(const Event& event, std::string_view text) {
  if (const auto channel = event.ChannelTarget()) return Message(channel->Name(), text);
  if (const auto query = event.QueryTarget()) return Message(query->Name(), text);
  // A private message that no query took: back to its sender.
  if (!event.Nick.empty() && !event.Arg(0).empty() &&
      ircutil::CaseMapped(event.Arg(0), "") == ircutil::CaseMapped(Nick(), ""))
    return Message(event.Nick, text);
  return ErrNoReplyTarget;
}

Error Client::Join(std::string_view channel, std::string_view key) {
  if (!oneParameter(channel) || holdsLineBreak(key) || key.find(' ') != std::string_view::npos || key.starts_with(':'))
    return ErrInvalidLine;
  if (key.empty())
    SendQueuedf("JOIN %s", channel);
  else
    SendQueuedf("JOIN %s %s", channel, key);
  return {};
}

Error Client::Part(std::string_view channel, std::string_view reason) {
  if (!oneParameter(channel) || holdsLineBreak(reason)) return ErrInvalidLine;
  if (reason.empty())
    SendQueuedf("PART %s", channel);
  else
    SendQueuedf("PART %s :%s", channel, reason);
  return {};
}

}  // namespace irc
