// The client's side of its registry of targets: the public lookups and
// changes (from any thread), and the routing of events to the targets they
// concern (on the strand).

#include <algorithm>
#include <vector>

#include "irc/core.hpp"
#include "irc/ids.hpp"
#include "irc/ircutil/ascii.hpp"

namespace irc::detail {

TargetPtr Core::Target(std::string_view kind, std::string_view name) const {
  std::shared_lock lk(mutex, std::defer_lock);
  if (!OnStrand()) lk.lock();
  const TargetPtr* t = registry.Find(kind, name);
  return t ? *t : nullptr;
}

std::shared_ptr<irc::Channel> Core::Channel(std::string_view name) const {
  return std::dynamic_pointer_cast<irc::Channel>(Target("channel", name));
}

std::shared_ptr<irc::Query> Core::Query(std::string_view name) const {
  return std::dynamic_pointer_cast<irc::Query>(Target("query", name));
}

std::shared_ptr<irc::Channel> Core::ChannelCaseMapped(std::string_view name) const {
  if (OnStrand()) {
    const TargetPtr* t = registry.FindChannelFolded(name, casemapping);
    return t ? std::dynamic_pointer_cast<irc::Channel>(*t) : nullptr;
  }
  // Elsewhere without the strand's caches: a walk under the shared lock.
  std::shared_lock lk(mutex);
  if (const TargetPtr* t = registry.Find("channel", name)) return std::dynamic_pointer_cast<irc::Channel>(*t);
  const std::string wanted = ircutil::CaseMapped(name, casemapping);
  for (const auto& t : registry.Targets()) {
    auto ch = std::dynamic_pointer_cast<irc::Channel>(t);
    if (ch && ircutil::CaseMapped(ch->Name(), casemapping) == wanted) return ch;
  }
  return nullptr;
}

std::pair<std::string, Error> Core::AddTarget(TargetPtr target) {
  if (!target) return {std::string(), ErrTargetNotFound};
  if (OnStrand()) return addTargetOnStrand(std::move(target));
  if (!MayWait()) {
    // Answered from what is known now; the registry itself changes on the strand.
    {
      std::shared_lock lk(mutex);
      if (registry.Contains(target.get())) return {std::string(), ErrTargetAlreadyAdded};
      if (registry.Find(target->Kind(), target->Name())) return {std::string(), ErrTargetConflict};
    }
    std::string tid = GenerateID();
    asio::post(strand, [self = shared_from_this(), target, tid] { self->addTargetOnStrand(target, tid); });
    return {tid, Error()};
  }
  return waitOnStrand<std::pair<std::string, Error>>([&](auto done) { done(addTargetOnStrand(target)); });
}

std::pair<std::string, Error> Core::RemoveTarget(TargetPtr target) {
  if (OnStrand()) return removeTargetOnStrand(target);
  if (target && target.get() == status.get()) return {std::string(), ErrTargetIsStatus};
  if (!MayWait()) {
    std::string tid;
    {
      std::shared_lock lk(mutex);
      if (!target || !registry.Contains(target.get())) return {std::string(), ErrTargetNotFound};
      tid = registry.ID(target.get());
    }
    asio::post(strand, [self = shared_from_this(), target] { self->removeTargetOnStrand(target); });
    return {tid, Error()};
  }
  return waitOnStrand<std::pair<std::string, Error>>([&](auto done) { done(removeTargetOnStrand(target)); });
}

std::pair<std::string, Error> Core::addTargetOnStrand(TargetPtr target, std::string tid) {
  std::unique_lock lk(mutex);
  return registry.Add(std::move(target), std::move(tid));
}

std::pair<std::string, Error> Core::removeTargetOnStrand(const TargetPtr& target) {
  if (target && target.get() == status.get()) return {std::string(), ErrTargetIsStatus};
  std::pair<std::string, Error> removed;
  {
    std::unique_lock lk(mutex);
    removed = registry.Remove(target);
  }
  if (removed.second) return removed;
  // A channel we are still in is left.
  if (auto* ch = dynamic_cast<irc::Channel*>(target.get()); ch && !ch->Parted())
    SendQueued(Sprintf("PART %s", ChannelAccess::Name(*ch)));
  return removed;
}

void Core::QueryRenamed(const irc::Query& query, std::string_view oldName) {
  std::unique_lock lk(mutex);
  registry.Renamed(query, oldName);
}

const std::string& Core::targetID(const irc::Target* target) const { return registry.ID(target); }

// ---------------------------------------------------------------------------
// Routing.

void Core::deliver(const TargetPtr& target, Event& event) {
  if (Client* c = handlingClient()) guarded(event, [&] { target->Handle(event, *c); });
  EventAccess::AddTarget(event, target, targetID(target.get()));
}

void Core::handleInTarget(const TargetPtr& target, Event& event) {
  if (target) deliver(target, event);
}

bool Core::handleInChannel(std::string_view name, Event& event) {
  const TargetPtr* t = registry.FindChannelFolded(name, casemapping);
  if (!t) return false;
  setPrefixedNick(event, static_cast<const irc::Channel&>(**t));
  deliver(*t, event);
  return true;
}

void Core::handleInTargets(std::string_view who, Event& event) {
  // Each target's membership is tested before any handles the event, so a
  // QUIT reaches every channel the user was in and a NICK finds the old nick.
  // The targets concerned are the channels that hold the nick, the query of
  // that peer (by its index, so many queries cost nothing) and the status
  // target for our own nick, told in the registry's order.
  if (registry.Foreign() == 0) {
    // The member's storage is reused; a nested call finds it taken and grows its own.
    std::vector<TargetPtr> concerned;
    concerned.swap(concernedTargets);
    concerned.clear();
    for (const TargetPtr& t : registry.Channels())
      if (who.empty() || ChannelAccess::Users(static_cast<const irc::Channel&>(*t)).Has(event.Nick))
        concerned.push_back(t);
    if (const TargetPtr* q = registry.Find("query", who)) concerned.push_back(*q);
    if (nick == event.Nick) concerned.push_back(status);
    std::sort(concerned.begin(), concerned.end(), [&](const TargetPtr& a, const TargetPtr& b) {
      return registry.Position(a.get()) < registry.Position(b.get());
    });
    // A target's Handle may not change the registry, but nothing here relies on it.
    for (const TargetPtr& t : concerned) deliver(t, event);
    concerned.clear();
    concernedTargets.swap(concerned);
    return;
  }
  // The embedder's targets may name themselves anything: every one is looked at.
  const auto& targets = registry.Targets();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const TargetPtr t = targets[i];
    const std::string_view kind = t->Kind();
    bool concerned = false;
    if (kind == "channel") {
      auto* ch = dynamic_cast<irc::Channel*>(t.get());
      concerned = ch && (who.empty() || ChannelAccess::Users(*ch).Has(event.Nick));
    } else if (kind == "query") {
      concerned = t->Name() == who;
    } else if (kind == "status") {
      concerned = nick == event.Nick;
    }
    if (concerned) deliver(t, event);
  }
}

}  // namespace irc::detail
