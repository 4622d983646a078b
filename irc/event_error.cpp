/*
 * Builds an error event, its code as the verb.
 */
#include "irc/event.hpp"

namespace irc {

Event NewErrorEvent(std::string code, std::string text) {
  Event e = NewEvent("error", std::move(code));
  e.Text = std::move(text);
  return e;
}

}  // namespace irc
