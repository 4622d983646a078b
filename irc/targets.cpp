// The client's side of its targets: the public lookups and changes (from any
// thread, under the core's lock), and the core's calls into its router (on
// the strand).

#include <algorithm>
#include <vector>

#include "irc/core.hpp"
#include "irc/ids.hpp"
#include "irc/ircutil/ascii.hpp"

namespace irc::detail {

// Registry changes are made on the strand, so a lookup there cannot race with one and takes no
// lock. Elsewhere the shared lock is held until the pointer has been copied out of the registry.
TargetPtr Core::Target(std::string_view kind, std::string_view name) const {
  std::shared_lock lk(mutex, std::defer_lock);
  if (!OnStrand()) lk.lock();
  const TargetPtr* t = router.Registered().Find(kind, name);
  return t ? *t : nullptr;
}

// Null both when no such target exists and when the one found is not an irc::Channel.
std::shared_ptr<irc::Channel> Core::Channel(std::string_view name) const {
  return std::dynamic_pointer_cast<irc::Channel>(Target("channel", name));
}

std::shared_ptr<irc::Query> Core::Query(std::string_view name) const {
  return std::dynamic_pointer_cast<irc::Query>(Target("query", name));
}

std::shared_ptr<irc::Channel> Core::ChannelCaseMapped(std::string_view name) const {
  if (OnStrand()) {
    const TargetPtr* t = router.Registered().FindChannelFolded(name, router.CaseMapping());
    return t ? std::dynamic_pointer_cast<irc::Channel>(*t) : nullptr;
  }
  // Elsewhere without the strand's caches: a walk under the shared lock.
  std::shared_lock lk(mutex);
  // An exact match is tried first, as it spares folding the name of every channel.
  if (const TargetPtr* t = router.Registered().Find("channel", name))
    return std::dynamic_pointer_cast<irc::Channel>(*t);
  // The name wanted is folded once, but each channel's name is folded again on every call, so the
  // cost grows with the number of targets.
  const std::string wanted = ircutil::CaseMapped(name, router.CaseMapping());
  for (const auto& t : router.Registered().Targets()) {
    auto ch = std::dynamic_pointer_cast<irc::Channel>(t);
    if (ch && ircutil::CaseMapped(ch->Name(), router.CaseMapping()) == wanted) return ch;
  }
  return nullptr;
}

// Runs the change directly when already on the strand, posts it when the caller may not wait, and
// otherwise waits for the strand's own answer.
std::pair<std::string, Error> Core::AddTarget(TargetPtr target) {
  if (!target) return {std::string(), ErrTargetNotFound};
  if (OnStrand()) return addTargetOnStrand(std::move(target));
  if (!MayWait()) {
    // Answered from what is known now; the registry itself changes on the strand.
    {
      // The lock covers only these two checks and is released before the change is posted.
      std::shared_lock lk(mutex);
      if (router.Registered().Contains(target.get())) return {std::string(), ErrTargetAlreadyAdded};
      if (router.Registered().Find(target->Kind(), target->Name())) return {std::string(), ErrTargetConflict};
    }
    // Made here so that the caller gets the ID before the target is registered; the posted call
    // registers the target under the same ID. The result of that call is dropped.
    std::string tid = GenerateID();
    // self keeps the core alive until the posted call has run.
    asio::post(strand, [self = shared_from_this(), target, tid] { self->addTargetOnStrand(target, tid); });
    return {tid, Error()};
  }
  // The lambda captures target by reference, so waitOnStrand must not return before it has run.
  return waitOnStrand<std::pair<std::string, Error>>([&](auto done) { done(addTargetOnStrand(target)); });
}

std::pair<std::string, Error> Core::RemoveTarget(TargetPtr target) {
  if (OnStrand()) return removeTargetOnStrand(target);
  // Refused at once, without waiting for the strand. removeTargetOnStrand tests this again for
  // calls that start there.
  if (target && target.get() == status.get()) return {std::string(), ErrTargetIsStatus};
  if (!MayWait()) {
    std::string tid;
    {
      std::shared_lock lk(mutex);
      if (!target || !router.Registered().Contains(target.get())) return {std::string(), ErrTargetNotFound};
      // Read now because the removal itself comes later.
      tid = router.Registered().ID(target.get());
    }
    asio::post(strand, [self = shared_from_this(), target] { self->removeTargetOnStrand(target); });
    return {tid, Error()};
  }
  return waitOnStrand<std::pair<std::string, Error>>([&](auto done) { done(removeTargetOnStrand(target)); });
}

// The unique lock keeps out readers on other threads, which look targets up under the shared lock.
std::pair<std::string, Error> Core::addTargetOnStrand(TargetPtr target, std::string tid) {
  std::unique_lock lk(mutex);
  return router.Registered().Add(std::move(target), std::move(tid));
}

std::pair<std::string, Error> Core::removeTargetOnStrand(const TargetPtr& target) {
  if (target && target.get() == status.get()) return {std::string(), ErrTargetIsStatus};
  std::pair<std::string, Error> removed;
  {
    // Held only for the registry change, so the PART below is queued with the lock released.
    std::unique_lock lk(mutex);
    removed = router.Registered().Remove(target);
  }
  if (removed.second) return removed;
  // A channel we are still in is left.
  if (auto* ch = dynamic_cast<irc::Channel*>(target.get()); ch && !ch->Parted())
    SendQueued(Sprintf("PART %s", ChannelAccess::Name(*ch)));
  return removed;
}

// Lookups go by name, so the registry has to be told of the old name to file the query under its
// new one.
void Core::QueryRenamed(const irc::Query& query, std::string_view oldName) {
  std::unique_lock lk(mutex);
  router.Registered().Renamed(query, oldName);
}

// Takes no lock, so call it on the strand, where the registry changes.
const std::string& Core::targetID(const irc::Target* target) const { return router.Registered().ID(target); }

// ---------------------------------------------------------------------------
// Routing.

void Core::HandleInTarget(const TargetPtr& target, Event& event) {
  // Handle needs a client to work with; when there is none, the event passes the target by.
  if (Client* c = handlingClient()) guarded(event, [&] { target->Handle(event, *c); });
}

void Core::handleInTarget(const TargetPtr& target, Event& event) { router.ToTarget(target, event, *this); }

bool Core::handleInChannel(std::string_view name, Event& event) { return router.ToChannel(name, event, *this); }

// The nick and the status target are handed over on each call, so the router works with the core's
// current values.
void Core::handleInTargets(std::string_view who, Event& event) { router.ToConcerned(who, event, *this, nick, status); }

std::shared_ptr<irc::Channel> Core::channelNamed(std::string_view name) const { return router.ChannelNamed(name); }

std::string_view Core::withoutStatusPrefix(std::string_view recipient) const {
  return router.WithoutStatusPrefix(recipient, isupport);
}

}  // namespace irc::detail
