// The client's side of its registry of targets: the public lookups and
// changes (from any thread), and the routing of events to the targets they
// concern (on the strand).
#include <future>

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
  std::promise<std::pair<std::string, Error>> result;
  auto future = result.get_future();
  asio::post(strand, [&] { result.set_value(addTargetOnStrand(target)); });
  return future.get();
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
  std::promise<std::pair<std::string, Error>> result;
  auto future = result.get_future();
  asio::post(strand, [&] { result.set_value(removeTargetOnStrand(target)); });
  return future.get();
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
  if (auto* ch = dynamic_cast<irc::Channel*>(target.get()); ch && !ch->parted) SendQueued(Sprintf("PART %s", ch->name));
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
  if (Client* c = handlingClient()) target->Handle(event, *c);
  event.addTarget(target, targetID(target.get()));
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
  // Each target's membership is tested before it handles the event, so a
  // QUIT reaches every channel the user was in and a NICK finds the old nick.
  // By index, and on a copy of the pointer: a target's Handle may not change
  // the registry, but nothing here relies on it.
  const auto& targets = registry.Targets();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const TargetPtr t = targets[i];
    const std::string_view kind = t->Kind();
    bool concerned = false;
    if (kind == "channel") {
      auto* ch = dynamic_cast<irc::Channel*>(t.get());
      concerned = ch && (who.empty() || ch->userlist->Has(event.Nick));
    } else if (kind == "query") {
      concerned = t->Name() == who;
    } else if (kind == "status") {
      concerned = nick == event.Nick;
    }
    if (concerned) deliver(t, event);
  }
}

}  // namespace irc::detail
