#include <algorithm>
#include <mutex>

#include "irc/client.hpp"

namespace irc {

namespace {

const std::string kNoID;

}  // namespace

TargetPtr Client::Target(std::string_view kind, std::string_view name) const {
  std::shared_lock lk(mutex);
  for (const auto& t : targets) {
    if (t->Kind() == kind && t->Name() == name) return t;
  }
  return nullptr;
}

const TargetPtr* Client::findChannel(std::string_view name) const {
  for (const auto& t : targets) {
    if (t->Kind() != "channel") continue;
    // Read the name in place: this lookup runs for every channel message.
    auto* ch = dynamic_cast<irc::Channel*>(t.get());
    if (!ch) {
      // A foreign target that calls itself a channel is no Channel.
      if (t->Name() == name) return nullptr;
      continue;
    }
    if (ch->name == name) return &t;
  }
  return nullptr;
}

std::shared_ptr<irc::Channel> Client::Channel(std::string_view name) const {
  std::shared_lock lk(mutex);
  const TargetPtr* t = findChannel(name);
  return t ? std::static_pointer_cast<irc::Channel>(*t) : nullptr;
}

std::shared_ptr<irc::Query> Client::Query(std::string_view name) const {
  return std::dynamic_pointer_cast<irc::Query>(Target("query", name));
}

std::pair<std::string, Error> Client::AddTarget(TargetPtr target) {
  if (!target) return {std::string(), ErrTargetNotFound};
  const std::string_view kind = target->Kind();
  const std::string name = target->Name();

  std::unique_lock lk(mutex);
  for (const auto& t : targets) {
    if (t == target) return {std::string(), ErrTargetAlreadyAdded};
    if (t->Kind() == kind && t->Name() == name) return {std::string(), ErrTargetConflict};
  }
  std::string id = generateID();
  targets.push_back(target);
  targetIds.emplace(target.get(), id);
  return {std::move(id), Error()};
}

std::pair<std::string, Error> Client::RemoveTarget(TargetPtr target) {
  if (target && target.get() == status.get()) return {std::string(), ErrTargetIsStatus};

  std::unique_lock lk(mutex);
  auto it = std::find(targets.begin(), targets.end(), target);
  if (!target || it == targets.end()) return {std::string(), ErrTargetNotFound};

  std::string id;
  if (auto idIt = targetIds.find(target.get()); idIt != targetIds.end()) {
    id = std::move(idIt->second);
    targetIds.erase(idIt);
  }
  // The last target fills the gap: removal is O(1) and the status target,
  // registered first and never removed, stays first.
  *it = std::move(targets.back());
  targets.pop_back();

  if (auto* ch = dynamic_cast<irc::Channel*>(target.get()); ch && !ch->parted) {
    // Queuing never waits, so it is safe under the lock.
    SendQueuedf("PART %s", ch->name);
  }
  return {std::move(id), Error()};
}

const std::string& Client::targetID(const irc::Target* target) const {
  auto it = targetIds.find(target);
  return it == targetIds.end() ? kNoID : it->second;
}

void Client::deliver(const TargetPtr& target, Event& event) {
  target->Handle(event, *this);
  event.addTarget(target, targetID(target.get()));
}

void Client::handleInTarget(const TargetPtr& target, Event& event) {
  if (!target) return;
  std::shared_lock lk(mutex);
  deliver(target, event);
}

bool Client::handleInChannel(std::string_view name, Event& event) {
  std::shared_lock lk(mutex);
  // The registry cannot change while the lock is held, so the entry found
  // stays valid through the delivery.
  const TargetPtr* t = findChannel(name);
  if (!t) return false;
  setPrefixedNick(event, static_cast<const irc::Channel&>(**t));
  deliver(*t, event);
  return true;
}

void Client::handleInTargets(std::string_view nick, Event& event) {
  std::shared_lock lk(mutex);
  // Each target's membership is tested before it handles the event, so a
  // QUIT reaches every channel the user was in and a NICK finds the old nick.
  // Handle must not change the registry; the index walk below does not rely
  // on it either way.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const TargetPtr& t = targets[i];
    const std::string_view kind = t->Kind();
    bool concerned = false;
    if (kind == "channel") {
      auto* ch = dynamic_cast<irc::Channel*>(t.get());
      concerned = ch && (nick.empty() || ch->userlist->Has(event.Nick));
    } else if (kind == "query") {
      concerned = t->Name() == nick;
    } else if (kind == "status") {
      concerned = this->nick == event.Nick;
    }
    if (concerned) deliver(t, event);
  }
}

}  // namespace irc
