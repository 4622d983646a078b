#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "irc/event.hpp"

namespace irc::detail {

// The one way the library's internals reach what Event keeps private: the
// parser fills the name, the pipeline keeps the scope, the router attaches
// targets, the event pool reuses events.
struct EventAccess {
  template <class E>
  static auto& Kind(E& e) {
    return e.kind;
  }
  template <class E>
  static auto& Verb(E& e) {
    return e.verb;
  }
  template <class E>
  static auto& Name(E& e) {
    return e.name;
  }
  template <class E>
  static auto& Targets(E& e) {
    return e.targets;
  }
  static ContextPtr& Scope(Event& e) { return e.ctx; }
  static bool& PreventedDefault(Event& e) { return e.preventedDefault; }
  static bool& Hidden(Event& e) { return e.hidden; }
  // The reader applied the "time" tag already.
  static bool& TimeSettled(Event& e) { return e.timeSettled; }
  // The router updated the sender's channel entry.
  static bool& SenderLookedUp(Event& e) { return e.senderLookedUp; }
  // Attaches a target with the ID it is registered under.
  static void AddTarget(Event& e, TargetPtr target, std::string_view id) { e.addTarget(std::move(target), id); }
  // Whether the event holds buffers too large to keep for reuse.
  static bool HoldsLargeBuffers(const Event& e) { return e.holdsLargeBuffers(); }
  // Readies a handled event that nobody else holds for another use.
  static void ResetForReuse(Event& e) { e.resetForReuse(); }
};

}  // namespace irc::detail
