#pragma once

#include <string>
#include <string_view>

#include "irc/error.hpp"
#include "irc/event.hpp"

namespace irc::handlers {

// What the input handlers ask of a client: sending, emitting and the own
// identity. The handlers registered with a client (Input, MRoleplay) reach it
// through this interface, so that their logic also runs against another
// implementation, such as a test double. Calls come from the handler's
// thread, which for a registered handler is the client's strand.
class Commands {
 public:
  virtual ~Commands() = default;

  // Writes one line now, ahead of the send queue, adding CR LF. Returns
  // ErrInvalidLine for a line that holds CR, LF or NUL, ErrLineTooLong for
  // one longer than any server takes, ErrNoConnection while there is no
  // connection (nothing is written then), or the error of a failed write.
  virtual Error Send(std::string_view line) = 0;
  // Queues a line for the rate-limited send queue; never waits. The queue
  // reports a line it refuses itself (as an "error.send" event).
  virtual void SendQueued(std::string line) = 0;
  // Queues a CTCP request (PRIVMSG) or, with reply, a CTCP reply (NOTICE) to
  // targetName, like SendQueued.
  virtual void SendCTCP(std::string_view verb, std::string_view targetName, bool reply, std::string_view text) = 0;
  // Emits an event without waiting; it is handled after the current one.
  virtual void EmitNonBlocking(Event event) = 0;

  // Bytes the server's relay of a PRIVMSG from us to targetName adds around
  // the text (with action, also the CTCP ACTION wrapping); an estimate of
  // 200 while the own user or host is unknown.
  virtual int PrivmsgOverhead(std::string_view targetName, bool action) const = 0;
  // Whether the IRCv3 capability is enabled on the current connection.
  virtual bool CapEnabled(std::string_view name) const = 0;
  // The own nick, user and host as last learnt; empty while unknown.
  virtual std::string Nick() const = 0;
  virtual std::string User() const = 0;  // see Nick
  virtual std::string Host() const = 0;  // see Nick
};

}  // namespace irc::handlers
