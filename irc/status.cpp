#include "irc/status.hpp"

namespace irc {

// The status target only marks the events shown on it; it keeps no state.
void Status::Handle(Event&, Client&) {}

TargetState Status::State() const {
  TargetState s;
  s.Kind = "status";
  s.Name = "Status";
  return s;
}

}  // namespace irc
