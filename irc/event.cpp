/*
 * Builds events from a kind and verb, answers lookups on their arguments, tags and targets, and
 * prepares handled events for another use. Attached targets and their IDs sit in two parallel
 * vectors, and only the size of the target vector says how many entries count. Reuse keeps string
 * and vector storage, so a size check exists to keep events with oversized buffers out of the
 * pool.
 */
#include "irc/event.hpp"

#include <algorithm>

#include "irc/channel.hpp"
#include "irc/query.hpp"
#include "irc/status.hpp"
#include "irc/target.hpp"
#include "irc/wire/event_access.hpp"
#include "irc/wire/event_fields.hpp"

namespace irc {

namespace detail {

// The one way the event pool reaches what Context keeps private.
struct ContextAccess {
  // Makes an ended scope that nobody else holds new again.
  static void Reopen(Context& c) { c.reopen(); }
};

}  // namespace detail

namespace {

const std::string emptyText;

}  // namespace

// The name must be put together before kind and verb are moved into the event.
Event NewEvent(std::string kind, std::string verb) {
  Event e;
  std::string& name = detail::EventAccess::Name(e);
  name.reserve(kind.size() + 1 + verb.size());
  name.append(kind).append(1, '.').append(verb);
  detail::EventAccess::Kind(e) = std::move(kind);
  detail::EventAccess::Verb(e) = std::move(verb);
  e.Time = Timestamp::Now();
  return e;
}

Event NewEvent(std::string_view name) {
  // Only the first full stop splits: "a.b.c" gives kind "a" and verb "b.c".
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return NewEvent(std::string(name), std::string());
  return NewEvent(std::string(name.substr(0, dot)), std::string(name.substr(dot + 1)));
}

const std::string& Event::Arg(int index) const {
  if (index < 0) return emptyText;
  auto i = static_cast<std::size_t>(index);
  if (i < Args.size()) return Args[i];
  // With Args {"#a", "b"} and Text "hi", index 2 gives "hi" and index 3 the empty string.
  if (i == Args.size()) return Text;
  return emptyText;
}

TargetPtr Event::Target(std::initializer_list<std::string_view> kinds) const {
  if (targets.empty()) return nullptr;
  if (kinds.size() == 0 || kinds.begin()->empty()) return targets.front();
  // The order of kinds outranks the order of attachment: with a query attached before a channel,
  // {"channel", "query"} still finds the channel.
  for (std::string_view kind : kinds) {
    for (const TargetPtr& t : targets) {
      if (t->Kind() == kind) return t;
    }
  }
  return nullptr;
}

// A dynamic cast, because an embedder's own Target may report one of the
// library's kinds.
std::shared_ptr<Channel> Event::ChannelTarget() const {
  return std::dynamic_pointer_cast<Channel>(Target({"channel"}));
}

std::shared_ptr<Query> Event::QueryTarget() const { return std::dynamic_pointer_cast<Query>(Target({"query"})); }

std::shared_ptr<Status> Event::StatusTarget() const { return std::dynamic_pointer_cast<Status>(Target({"status"})); }

const std::string& Event::MsgID() const {
  static const std::string none;
  auto it = Tags.find("msgid");
  return it != Tags.end() ? it->second : none;
}

const std::string& Event::TargetID(const irc::Target* target) const {
  // The bound is targets.size(), because later entries of targetIds may hold stale pointers from
  // an earlier use.
  for (std::size_t i = 0, n = targets.size(); i < n; ++i) {
    if (targetIds[i].first == target) return targetIds[i].second;
  }
  return emptyText;
}

bool Event::IsEither(std::initializer_list<std::string_view> names) const {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

void Event::addTarget(TargetPtr target, std::string_view id) {
  const std::size_t i = targets.size();
  if (i < targetIds.size()) {
    // The pointer is read here, before the move at the end empties target. Assigning into a
    // leftover entry reuses its string's storage.
    targetIds[i].first = target.get();
    targetIds[i].second.assign(id);
  } else {
    targetIds.emplace_back(target.get(), std::string(id));
  }
  targets.push_back(std::move(target));
}

void Event::resetForReuse() {
  // A count of one means only this event holds the scope, so it can be reopened in place.
  // Otherwise another holder keeps the old scope and this event lets go of it.
  if (ctx && ctx.use_count() == 1)
    detail::ContextAccess::Reopen(*ctx);
  else
    ctx.reset();
  targets.clear();  // the targets themselves must not be kept alive
  RenderTags.clear();
  senderLookedUp = false;
}

namespace {

// Limits are checked against capacity rather than size, since clearing a string or vector normally
// keeps its storage. A capacity of exactly 4096 still passes.
constexpr std::size_t largeText = 4096;
constexpr std::size_t largeList = 64;

// Whether a field's storage is too large to keep in the event pool.
bool large(const std::string& s) { return s.capacity() > largeText; }
bool large(const Timestamp&) { return false; }
bool large(const std::vector<std::string>& v) {
  return v.capacity() > largeList || std::any_of(v.begin(), v.end(), [](const std::string& s) { return large(s); });
}
bool large(const TagMap& m) { return m.Slots() > largeList || m.LargestCapacity() > largeText; }
bool large(const std::vector<TargetPtr>& v) { return v.capacity() > largeList; }

}  // namespace

bool Event::holdsLargeBuffers() const {
  // targetIds is checked by itself, by its number of slots. Once any is true, the remaining fields
  // are still visited but no longer measured.
  bool any = targetIds.capacity() > largeList;
  detail::EventFields::Each(*this, [&](std::string_view, const auto& field) { any = any || large(field); });
  return any;
}

}  // namespace irc
