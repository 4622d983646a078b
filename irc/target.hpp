#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "irc/state.hpp"

namespace irc {

class Event;
class Client;

// A place where a conversation happens: the status target, a channel or a
// query. Targets are compared by identity (the object's address).
class Target {
 public:
  virtual ~Target() = default;
  // Updates the target's own state from an event that concerns it. Called on
  // the client's strand, before the handlers see the event; the client's
  // accessors may be called from it.
  virtual void Handle(Event& event, Client& client) = 0;
  // "status", "channel" or "query".
  virtual std::string_view Kind() const = 0;
  // The name within its kind; may change (a query follows its peer's nick).
  virtual std::string Name() const = 0;
  // A snapshot of the target, with ID left empty (Client::State fills it in).
  // Called from any thread, so it must read its state safely.
  virtual TargetState State() const = 0;
};

// How targets are held: shared by the client's registry, events and callers.
using TargetPtr = std::shared_ptr<Target>;

}  // namespace irc
