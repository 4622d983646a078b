#pragma once

#include <memory>
#include <string>

namespace irc {

// An error value: either none (the default) or a message. The library's own
// errors are fixed values made once at start-up; callers compare against the
// value itself (identity), never against the message.
class Error {
 public:
  Error() = default;
  // A new error, distinct from every other, with the given message.
  static Error New(std::string message);

  // True for an error, false for none.
  explicit operator bool() const { return msg != nullptr; }
  // The message; empty for none. Valid as long as any copy of the error.
  const std::string& Message() const;

  friend bool operator==(const Error& a, const Error& b) { return a.msg == b.msg; }

 private:
  std::shared_ptr<const std::string> msg;
};

extern const Error ErrNoConnection;  // "irc: no connection": Send, Quit or Disconnect while not connected
extern const Error ErrInvalidLine;   // "irc: line contains CR, LF or NUL"
extern const Error ErrDestroyed;     // "irc: client destroyed": Connect after the client ended
extern const Error ErrWouldBlock;    // "irc: call would wait on an engine thread": Wait from a handler
extern const Error ErrCanceled;      // "irc: operation canceled": an asynchronous call stopped by its cancellation slot
extern const Error ErrNoReplyTarget;  // "irc: event has no channel or nick to reply to": Client::Reply
extern const Error ErrTargetTooLong;  // "irc: target name too long": no room is left for any text

extern const Error ErrTargetAlreadyAdded;  // "irc: target already added"
extern const Error ErrTargetConflict;      // "irc: target name and kind match existing target"
extern const Error ErrTargetIsStatus;      // "irc: cannot remove status target"
extern const Error ErrTargetNotFound;      // "irc: target not found"

extern const Error ErrEmptyLine;         // "irc: empty line"
extern const Error ErrIncompletePacket;  // "irc: incomplete packet"
extern const Error ErrIncompletePrefix;  // "ParsePacket: incomplete packet"
extern const Error ErrInvalidUserHost;   // "ParsePacket: invalid user@host format"
extern const Error ErrLineTooLong;       // "irc: line too long": received, or given to Send
// "irc: send queue full": a line that would take what waits to be sent beyond
// Hooks::maxSendBacklog
extern const Error ErrSendQueueFull;

extern const Error ErrRequestTimeout;  // "irc: request timed out": Request's answer did not come in time
extern const Error ErrCapNotEnabled;   // "irc: capability not enabled": Request without labeled-response
extern const Error ErrTagsTooLong;     // "irc: tags too long": more than 4094 bytes of tags to send
extern const Error ErrInvalidTag;      // "irc: invalid tag key": a key message-tags does not allow

}  // namespace irc
