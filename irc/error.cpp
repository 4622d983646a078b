/*
 * Errors are shared pointers to an immutable string, so copying one shares its text, and equality
 * compares the pointers. The constants below each get their own allocation during static
 * initialisation. Another file's static initialiser must not rely on them, because C++ does not
 * fix the order between files.
 */
#include "irc/error.hpp"

namespace irc {

// Each call allocates anew, so two errors made from the same text compare unequal.
Error Error::New(std::string message) {
  Error e;
  e.msg = std::make_shared<const std::string>(std::move(message));
  return e;
}

const std::string& Error::Message() const {
  // The none case needs a string that outlives the call, since a reference is returned.
  static const std::string none;
  return msg ? *msg : none;
}

const Error ErrNoConnection = Error::New("irc: no connection");
const Error ErrInvalidLine = Error::New("irc: line contains CR, LF or NUL");
const Error ErrDestroyed = Error::New("irc: client destroyed");
const Error ErrWouldBlock = Error::New("irc: call would wait on an engine thread");
const Error ErrCanceled = Error::New("irc: operation canceled");
const Error ErrNoReplyTarget = Error::New("irc: event has no channel or nick to reply to");
const Error ErrTargetTooLong = Error::New("irc: target name too long");

const Error ErrTargetAlreadyAdded = Error::New("irc: target already added");
const Error ErrTargetConflict = Error::New("irc: target name and kind match existing target");
const Error ErrTargetIsStatus = Error::New("irc: cannot remove status target");
const Error ErrTargetNotFound = Error::New("irc: target not found");

const Error ErrEmptyLine = Error::New("irc: empty line");
const Error ErrIncompletePacket = Error::New("irc: incomplete packet");
// ParsePacket returns this for ":nick" with no space after the prefix, and ErrIncompletePacket for
// "@a=b" with nothing after the tags.
const Error ErrIncompletePrefix = Error::New("ParsePacket: incomplete packet");
const Error ErrInvalidUserHost = Error::New("ParsePacket: invalid user@host format");
const Error ErrLineTooLong = Error::New("irc: line too long");
const Error ErrSendQueueFull = Error::New("irc: send queue full");

const Error ErrRequestTimeout = Error::New("irc: request timed out");
const Error ErrCapNotEnabled = Error::New("irc: capability not enabled");
const Error ErrTagsTooLong = Error::New("irc: tags too long");
const Error ErrInvalidTag = Error::New("irc: invalid tag key");

}  // namespace irc
