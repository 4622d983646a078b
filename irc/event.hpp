#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "irc/context.hpp"
#include "irc/error.hpp"
#include "irc/tags.hpp"

namespace irc {

namespace json {
class Writer;
}

class Client;
class Event;
class Target;
namespace detail {
struct EventAccess;
}  // namespace detail
class Channel;
class Query;
class Status;
// How targets are held (see irc/target.hpp).
using TargetPtr = std::shared_ptr<Target>;

// A point in time together with the zone offset it is shown in.
struct Timestamp {
  std::chrono::sys_time<std::chrono::nanoseconds> Instant{};  // the point in time, in UTC
  std::int32_t OffsetSeconds = 0;                             // east of UTC

  // Now on the local clock, in the local zone.
  static Timestamp Now();
  // RFC 3339 with up to nine fraction digits (trailing zeros dropped, none
  // when zero) and "Z" or +hh:mm/-hh:mm. Empty when the year is outside 0-9999.
  std::string RFC3339() const;
  // Parses date "T" time, an optional fraction of 1 to 9 digits, and "Z" or a
  // numeric offset with a colon; the offset is kept as written. Times that
  // 64-bit nanoseconds since 1970 cannot hold (before 1677, after 2262) are
  // refused.
  static std::optional<Timestamp> ParseRFC3339(std::string_view text);

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// One event: a server line, an input line or one of the client's own
// notifications. Emitted events are shared (std::shared_ptr<Event>) between
// the event loop, the targets and the handlers, which may change the public
// fields; later handlers see the change.
class Event {
 public:
  Event() = default;

  // "packet", "ctcp", "input", "client", "error", ...
  const std::string& Kind() const { return kind; }
  // The command as received ("PRIVMSG", "001") or as made.
  const std::string& Verb() const { return verb; }
  // Kind, ".", and the verb (a server line's lower-cased): "packet.privmsg".
  const std::string& Name() const { return name; }

  // The parameter at index, counting the trailing text as the parameter after
  // the last middle one; empty when out of range.
  const std::string& Arg(int index) const;

  // The first attached target of the first kind that has one; with no kinds
  // (or a first kind that is empty) the first attached target.
  TargetPtr Target(std::initializer_list<std::string_view> kinds = {}) const;
  // The first attached channel, or null.
  std::shared_ptr<Channel> ChannelTarget() const;
  // The first attached query, or null.
  std::shared_ptr<Query> QueryTarget() const;
  // The status target when attached, or null.
  std::shared_ptr<Status> StatusTarget() const;
  // The attached targets in order.
  const std::vector<TargetPtr>& Targets() const { return targets; }
  // The ID the target was attached with; empty when it is not attached.
  const std::string& TargetID(const irc::Target* target) const;

  // Claims the event: an input event's default action (sending the typed
  // command to the server) is skipped. Later handlers still see the event.
  void PreventDefault() { preventedDefault = true; }
  // Whether a handler called PreventDefault.
  bool PreventedDefault() const { return preventedDefault; }
  // Marks the event as one a front end should not show; the library itself
  // shows nothing.
  void Hide() { hidden = true; }
  // Whether a handler called Hide.
  bool Hidden() const { return hidden; }
  // The event's cancellation scope (null on an event that was only built).
  const ContextPtr& Context() const { return ctx; }
  // IRCv3 message-ids: the "msgid" tag, empty without one.
  const std::string& MsgID() const;
  // Whether Name() is exactly one of names.
  bool IsEither(std::initializer_list<std::string_view> names) const;

  // The JSON form: compact with indent 0, else laid out with that many spaces
  // per level. False (and nothing appended) when the time cannot be written.
  bool MarshalJSON(std::string& out, int indent = 0) const;
  // Writes the JSON form as one value into w; the keys, always present and
  // in this order: name, kind, verb, time, nick, user, host, args, text,
  // tags, targets, renderTags.
  void WriteJSON(json::Writer& w) const;

  Timestamp Time;                 // when the event was made, or the server's "time" tag
  std::string Nick;               // a server line's sender: the nick, or a server's name; empty otherwise
  std::string User;               // the sender's user name, when the prefix holds "nick!user@host"
  std::string Host;               // the sender's host, when the prefix holds "nick!user@host"
  std::vector<std::string> Args;  // the middle parameters, without the trailing text
  std::string Text;               // the trailing parameter, the typed text, or an error's message
  TagMap Tags;                    // IRCv3 message tags, unescaped
  TagMap RenderTags;              // what the client and handlers add for display

 private:
  friend struct detail::EventAccess;

  void addTarget(TargetPtr target, std::string_view id);
  bool holdsLargeBuffers() const;
  void resetForReuse();

  std::string kind;
  std::string verb;
  std::string name;
  ContextPtr ctx;
  bool preventedDefault = false;
  bool hidden = false;
  bool timeSettled = false;     // the reader already applied the "time" tag
  bool senderLookedUp = false;  // the router updated the sender's channel entry
  std::vector<TargetPtr> targets;
  // The IDs of `targets`, by index. Entries beyond targets.size() are left
  // over from an earlier use of the event and keep their string capacity, so
  // attaching a target to a reused event allocates nothing.
  std::vector<std::pair<const irc::Target*, std::string>> targetIds;
};

// A shared event: the form the client queues and routes.
using EventPtr = std::shared_ptr<Event>;

// A fresh event; the name is kind "." verb, the verb unchanged.
Event NewEvent(std::string kind, std::string verb);
// A fresh event of that name, such as one of irc/events.hpp: the kind is
// what comes before the first full stop, the verb what follows it
// (NewEvent(irc::events::InfoRejoin) is NewEvent("info", "rejoin")). A name
// without a full stop is all kind, as NewEvent(name, "").
Event NewEvent(std::string_view name);
// NewEvent("error", code) with the message as Text.
Event NewErrorEvent(std::string code, std::string text);

// Parses one server line (without its line end) into out, which it resets
// first. On failure returns one of ErrEmptyLine, ErrIncompletePacket,
// ErrIncompletePrefix, ErrInvalidUserHost, and out is incomplete.
Error ParsePacket(std::string_view line, Event& out);

// Whether a "time" tag is believable: years up to 2000 come from servers
// with an unset clock.
bool PlausibleServerTime(const Timestamp& ts);

// Turns one typed line into an input event: "/verb text" or plain text.
Event ParseInput(std::string_view line);

}  // namespace irc
