// Automatic answers to CTCP requests and the limit on how many are sent.
// Internal to the client.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "irc/version.hpp"

namespace irc::detail {

// The VERSION reply's text when none is configured: the library's name and
// version, the one irc::Version() reports.
inline constexpr std::string_view DefaultCTCPVersion = "irc " IRC_VERSION_STRING;

// A moment on the local wall clock: the time and the local zone's offset from
// UTC at that moment.
struct LocalTime {
  std::chrono::sys_seconds Time;
  std::chrono::seconds Offset;

  // The system clock in the process's time zone.
  static LocalTime Now();
};

// The moment as "Mon, 02 Jan 2006 15:04:05 -0700", in its own zone.
std::string FormatCTCPTime(const LocalTime& t);

// The body of the reply to a CTCP request (what goes between the two 0x01
// bytes of the NOTICE), or nullopt for a verb that gets no reply. The verb
// matches in any letter case. version is the VERSION text, empty for
// DefaultCTCPVersion; now is called only for TIME.
//   VERSION            -> "VERSION <version>"
//   PING [argument]    -> "PING <argument>", or "PING" without one
//   TIME               -> "TIME <now as FormatCTCPTime>"
//   CLIENTINFO         -> "CLIENTINFO ACTION CLIENTINFO PING TIME VERSION"
std::optional<std::string> CTCPReply(std::string_view verb, std::string_view argument, std::string_view version,
                                     const std::function<LocalTime()>& now);

// Decides which CTCP requests are answered, so that a flood neither fills the
// send queue nor gets the client killed for flooding: at most one reply per
// sender every PerSender and at most MaxQueued replies waiting to be sent.
// Requests refused here leave nothing behind, and a sender is forgotten
// PerSender after its reply, so memory follows the replies actually sent.
// Not thread-safe: one owner (the client's event loop) calls it.
class CTCPReplyLimiter {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds PerSender{2};
  static constexpr std::size_t MaxQueued = 10;

  // Whether a reply to sender (the caller's key for it, such as its
  // case-folded nick) may be queued at now. When it may, the reply counts as
  // queued until Sent.
  bool Admit(std::string_view sender, time_point now);
  // An admitted reply left the send queue.
  void Sent();
  // The send queue was dropped (the connection ended) with the replies in it.
  void QueueCleared() { queued = 0; }

  std::size_t Queued() const { return queued; }
  // Senders remembered now, at most those answered in the last PerSender.
  std::size_t Remembered() const { return recent.size(); }

 private:
  struct Reply {
    time_point at;
    std::string sender;
  };
  void expire(time_point now);

  std::size_t queued = 0;
  // Oldest first; a deque keeps its elements in place, so the set can hold
  // views of their senders.
  std::deque<Reply> replies;
  std::unordered_set<std::string_view> recent;
};

}  // namespace irc::detail
