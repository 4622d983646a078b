#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "irc/error.hpp"
#include "irc/event.hpp"

namespace irc::detail {

class Batches;

// The requests of IRCv3 labeled-response (extensions/labeled-response.md):
// each sent with a fresh "label" tag, answered by the one line carrying the
// label, by a "labeled-response" batch carrying it, or by an ACK. Fed the
// connection's events and the time; hands back finished requests. No socket,
// no clock of its own.
class LabeledRequests {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // A finished request: the caller's id, the outcome and every event of the
  // answer, in order.
  struct Done {
    std::uint64_t ID = 0;
    Error Err;
    std::vector<EventPtr> Events;
  };

  // Registers a request that must be answered by deadline; answers its label,
  // unique for the life of this object.
  std::string Start(std::uint64_t id, time_point deadline);

  // An event of the connection, after its BATCH line (if it is one) went to
  // batches. Marks an event of an answer with RenderTags "label", keeps a
  // copy and answers true; a finished request is appended to done.
  bool Handle(Event& event, const Batches& batches, std::vector<Done>& done);

  // Requests whose deadline is at or before now end with ErrRequestTimeout.
  void Expire(time_point now, std::vector<Done>& done);
  // The earliest deadline, when a request waits.
  std::optional<time_point> NextDeadline() const;
  // Drops a request without an answer (its line could not be sent).
  void Forget(std::uint64_t id);
  // Every waiting request ends with err (a disconnect: ErrNoConnection).
  void Abort(const Error& err, std::vector<Done>& done);

  std::size_t Waiting() const { return pending.size(); }

 private:
  struct Pending {
    std::uint64_t id;
    std::string label;
    time_point deadline;
    std::string batchRef;  // the labeled-response batch of the answer, once it opened
    std::vector<EventPtr> events;
  };
  void finish(std::size_t index, std::vector<Done>& done);

  std::vector<Pending> pending;  // in the order of their start
  std::uint64_t counter = 0;
};

// The line with a "label" tag added in front of its tags (or as its only tag).
std::string WithLabel(std::string_view line, std::string_view label);

// The error a FAIL standard reply stands for: "FAIL <command> <code>: <description>".
Error FailError(const Event& fail);

}  // namespace irc::detail
