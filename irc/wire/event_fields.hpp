#pragma once

#include "irc/event.hpp"
#include "irc/wire/event_access.hpp"

namespace irc::detail {

// The contents of an event, each field once, in the order of its JSON form
// (which is not the order in which they are declared). The JSON writers, the
// buffer check of the event pool and the reset before a parse are all made
// from this list: a new field is its declaration and one row here, and the
// visitors that miss an overload for its type do not compile.
//
// The scope, the flags and the targets' IDs are bookkeeping, not contents.
struct EventFields {
  template <class E, class F>
  static void Each(E& e, F&& f) {
    f("name", EventAccess::Name(e));
    f("kind", EventAccess::Kind(e));
    f("verb", EventAccess::Verb(e));
    f("time", e.Time);
    f("nick", e.Nick);
    f("user", e.User);
    f("host", e.Host);
    f("args", e.Args);
    f("text", e.Text);
    f("tags", e.Tags);
    f("targets", EventAccess::Targets(e));
    f("renderTags", e.RenderTags);
  }
};

}  // namespace irc::detail
