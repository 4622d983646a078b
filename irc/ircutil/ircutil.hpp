// Cutting of typed messages to the protocol's line length, and splitting of a
// command's text into its first word and the rest. All lengths are in bytes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace irc::ircutil {

// RFC 2812, 2.3: "IRC messages are always lines of characters terminated with
// a CR-LF (Carriage Return - Line Feed) pair, and these messages SHALL NOT
// exceed 512 characters in length, counting all characters including the
// trailing CR-LF. Thus, there are 510 characters maximum allowed for the
// command and its parameters."
constexpr int LineBudget = 510;

// Bytes that a server adds around the text when it relays
// ":nick!user@host PRIVMSG target :text" to others: the 14 fixed bytes of
// ":!@ PRIVMSG  :" plus the variable parts, and for an action the 9 bytes of
// "\x01ACTION \x01".
int MessageOverhead(std::string_view nick, std::string_view user, std::string_view host, std::string_view target,
                    bool action);

// Cuts text into pieces of at most LineBudget - overhead bytes, at spaces;
// the space at a cut is dropped and words are never split. When a single word
// does not fit, the whole text is cut by characters (CutMessageNoSpace).
// Always returns at least one piece; with no room at all (overhead of
// LineBudget or more) the whole text is returned as one piece.
std::vector<std::string> CutMessage(std::string_view text, int overhead);

// The pieces text goes out in to a target whose relay adds overhead bytes:
// CutMessage's, or none at all when the overhead leaves no room for text (a
// target name too long). The one cutting of the input commands and the
// client's Message.
std::vector<std::string> CutForTarget(std::string_view text, int overhead);

// Cuts text into pieces of at most LineBudget - overhead bytes between UTF-8
// characters, without regard to spaces. A byte that does not start a valid
// UTF-8 sequence comes out as U+FFFD. A character larger than the room left
// goes into a piece of its own. Always returns at least one piece; with no
// room at all the whole text is returned as one piece.
std::vector<std::string> CutMessageNoSpace(std::string_view text, int overhead);

// Splits s at its first space into (arg, text); text keeps any further
// spaces. Without a space, arg is all of s and text is empty. The views point
// into s.
std::pair<std::string_view, std::string_view> ParseArgAndText(std::string_view s);

}  // namespace irc::ircutil
