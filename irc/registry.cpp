// The registry of targets (the status target, channels, queries and the
// embedder's own), their IDs, and the routing of events to them.
#include <algorithm>
#include <future>

#include "irc/detail/core.hpp"
#include "irc/detail/ids.hpp"
#include "irc/ircutil/ascii.hpp"

namespace irc::detail {

namespace {

// targetID returns a reference, so its "no ID" answer needs a string that outlives the call.
const std::string kNoID;

// Our own kinds, whose names only change where we see it happen.
bool indexed(const irc::Target& t) {
  // Tested by type, not by Kind(): an embedder's target may call itself "channel" and still count
  // as foreign.
  return dynamic_cast<const irc::Channel*>(&t) || dynamic_cast<const irc::Query*>(&t) ||
         dynamic_cast<const irc::Status*>(&t);
}

}  // namespace

// The NUL keeps kind and name apart, so "ab" with "c" and "a" with "bc" get different keys.
// "query" and "bob" make 5 + 1 + 3 = 9 bytes.
std::string Core::indexKey(std::string_view kind, std::string_view name) {
  std::string key;
  key.reserve(kind.size() + 1 + name.size());
  key.append(kind).push_back('\0');
  key.append(name);
  return key;
}

// The index answers only while no foreign target is registered, since a foreign name may change
// without the index hearing of it. The pointer returned leads into index or targets, so it must
// not be kept across a change to the registry. Off the strand the caller holds the mutex.
const TargetPtr* Core::findTarget(std::string_view kind, std::string_view name) const {
  if (foreignTargets == 0) {
    // One buffer per thread: lookups reuse its capacity, and readers sharing the lock do not share
    // the key.
    thread_local std::string key;
    key.assign(kind).push_back('\0');
    key.append(name);
    auto it = index.find(key);
    return it == index.end() ? nullptr : &it->second;
  }
  for (const auto& t : targets)
    if (t->Kind() == kind && t->Name() == name) return &t;
  return nullptr;
}

// For the strand only, as it writes the lastChannel cache without a lock. Adding or removing a
// target resets that cache.
const TargetPtr* Core::findChannel(std::string_view name) const {
  // Channel traffic comes in runs: the last channel found first.
  if (lastChannel && name == lastChannelName) return lastChannel;
  const TargetPtr* t = findTarget("channel", name);
  if (t && foreignTargets == 0) {
    lastChannel = t;
    lastChannelName.assign(name);
  }
  // A foreign target that calls itself a channel is no Channel.
  if (t && foreignTargets > 0 && !dynamic_cast<irc::Channel*>(t->get())) return nullptr;
  return t;
}

// The exact spelling is tried first, which spares the folding. Like findChannel it changes caches
// without a lock, so other threads go through the walk in ChannelCaseMapped instead.
const TargetPtr* Core::findChannelFolded(std::string_view name) const {
  if (const TargetPtr* t = findChannel(name)) return t;
  if (foldedWith != casemapping) {
    // The server's casemapping changed (or was just learnt): map afresh.
    foldedChannels.clear();
    for (const auto& t : targets)
      if (auto* ch = dynamic_cast<irc::Channel*>(t.get())) foldedChannels.emplace(ircutil::CaseMapped(ch->name, casemapping), t);
    foldedWith = casemapping;
  }
  auto it = foldedChannels.find(ircutil::CaseMapped(name, casemapping));
  return it == foldedChannels.end() ? nullptr : &it->second;
}

TargetPtr Core::Target(std::string_view kind, std::string_view name) const {
  // Registrations change on the strand, so code running there reads without the lock. Elsewhere
  // the pointer is copied while the lock is held, and the copy keeps the target alive if it is
  // removed afterwards.
  if (OnStrand()) {
    const TargetPtr* t = findTarget(kind, name);
    return t ? *t : nullptr;
  }
  std::shared_lock lk(mutex);
  const TargetPtr* t = findTarget(kind, name);
  return t ? *t : nullptr;
}

// The cast gives null for a foreign target that merely reports the kind "channel".
std::shared_ptr<irc::Channel> Core::Channel(std::string_view name) const {
  return std::dynamic_pointer_cast<irc::Channel>(Target("channel", name));
}

std::shared_ptr<irc::Query> Core::Query(std::string_view name) const {
  return std::dynamic_pointer_cast<irc::Query>(Target("query", name));
}

std::shared_ptr<irc::Channel> Core::ChannelCaseMapped(std::string_view name) const {
  if (OnStrand()) {
    const TargetPtr* t = findChannelFolded(name);
    return t ? std::dynamic_pointer_cast<irc::Channel>(*t) : nullptr;
  }
  // Elsewhere without the strand's cache: a walk under the shared lock.
  std::shared_lock lk(mutex);
  if (const TargetPtr* t = findTarget("channel", name)) return std::dynamic_pointer_cast<irc::Channel>(*t);
  const std::string wanted = ircutil::CaseMapped(name, casemapping);
  for (const auto& t : targets) {
    auto ch = std::dynamic_pointer_cast<irc::Channel>(t);
    if (ch && ircutil::CaseMapped(ch->Name(), casemapping) == wanted) return ch;
  }
  return nullptr;
}

std::pair<std::string, Error> Core::AddTarget(TargetPtr target) {
  if (!target) return {std::string(), ErrTargetNotFound};
  if (OnStrand()) return addTargetOnStrand(std::move(target));
  // A caller that may not block gets its answer before the change is made. The posted call repeats
  // the checks, because the registry can change in between.
  if (!MayWait()) {
    // Answered from what is known now; the registry itself changes on the strand.
    {
      std::shared_lock lk(mutex);
      for (const auto& t : targets)
        if (t == target) return {std::string(), ErrTargetAlreadyAdded};
      if (findTarget(target->Kind(), target->Name())) return {std::string(), ErrTargetConflict};
    }
    // Made here and passed along, so the ID returned is the one the strand registers.
    std::string tid = GenerateID();
    asio::post(strand, [self = shared_from_this(), target, tid] { self->addTargetOnStrand(target, tid); });
    return {tid, Error()};
  }
  std::promise<std::pair<std::string, Error>> result;
  auto future = result.get_future();
  // Capturing locals by reference works because get() below holds this frame until the strand has
  // set the result.
  asio::post(strand, [&] { result.set_value(addTargetOnStrand(target)); });
  return future.get();
}

std::pair<std::string, Error> Core::RemoveTarget(TargetPtr target) {
  if (OnStrand()) return removeTargetOnStrand(target);
  if (!MayWait()) {
    std::string tid;
    {
      std::shared_lock lk(mutex);
      if (target && target.get() == status.get()) return {std::string(), ErrTargetIsStatus};
      if (!target || !targetIds.count(target.get())) return {std::string(), ErrTargetNotFound};
      tid = targetIds.at(target.get());
    }
    asio::post(strand, [self = shared_from_this(), target] { self->removeTargetOnStrand(target); });
    return {tid, Error()};
  }
  std::promise<std::pair<std::string, Error>> result;
  auto future = result.get_future();
  asio::post(strand, [&] { result.set_value(removeTargetOnStrand(target)); });
  return future.get();
}

// The checks run without the lock, which is taken only for the writes that other threads could
// observe. An empty tid asks for a fresh ID.
std::pair<std::string, Error> Core::addTargetOnStrand(TargetPtr target, std::string tid) {
  if (!target) return {std::string(), ErrTargetNotFound};
  const std::string_view kind = target->Kind();
  const std::string name = target->Name();
  if (targetIds.count(target.get())) return {std::string(), ErrTargetAlreadyAdded};
  if (findTarget(kind, name)) return {std::string(), ErrTargetConflict};
  if (tid.empty()) tid = GenerateID();
  // The cached pointer may no longer be the right answer once the registry changes, as a foreign
  // target turns every lookup into a walk.
  lastChannel = nullptr;
  std::unique_lock lk(mutex);
  targets.push_back(target);
  targetIds.emplace(target.get(), tid);
  // The index is kept up even while foreign targets exist, so it is complete when their count
  // falls back to 0.
  if (indexed(*target))
    index.emplace(indexKey(kind, name), target);
  else
    ++foreignTargets;
  // A map folded under an older casemapping is left alone: the next findChannelFolded that needs
  // it rebuilds it whole, this channel included.
  if (auto* ch = dynamic_cast<irc::Channel*>(target.get()); ch && foldedWith == casemapping)
    foldedChannels.emplace(ircutil::CaseMapped(ch->name, casemapping), target);
  if (dynamic_cast<irc::Query*>(target.get())) ++queries;
  return {std::move(tid), Error()};
}

// The caller passes a pointer of its own, not a reference into targets: that element is
// overwritten below, before target is read for the last time.
std::pair<std::string, Error> Core::removeTargetOnStrand(const TargetPtr& target) {
  if (target && target.get() == status.get()) return {std::string(), ErrTargetIsStatus};
  auto it = std::find(targets.begin(), targets.end(), target);
  if (!target || it == targets.end()) return {std::string(), ErrTargetNotFound};

  std::string tid;
  lastChannel = nullptr;
  {
    std::unique_lock lk(mutex);
    if (auto idIt = targetIds.find(target.get()); idIt != targetIds.end()) {
      tid = std::move(idIt->second);
      targetIds.erase(idIt);
    }
    if (indexed(*target)) {
      // By its key; a target renamed behind our back is looked for the long way.
      auto ix = index.find(indexKey(target->Kind(), target->Name()));
      if (ix == index.end() || ix->second != target)
        ix = std::find_if(index.begin(), index.end(), [&](const auto& entry) { return entry.second == target; });
      if (ix != index.end()) index.erase(ix);
    } else {
      --foreignTargets;
    }
    if (auto* ch = dynamic_cast<irc::Channel*>(target.get())) {
      // Folded with foldedWith, not casemapping, because that is how the stored keys were made.
      // The owner is compared too, as another channel may hold the same folded name.
      auto f = foldedChannels.find(ircutil::CaseMapped(ch->name, foldedWith));
      if (f != foldedChannels.end() && f->second == target) foldedChannels.erase(f);
    }
    if (dynamic_cast<irc::Query*>(target.get())) --queries;
    // The last target fills the gap: removal is O(1) and the status target,
    // registered first and never removed, stays first.
    *it = std::move(targets.back());
    // Removing a from [status, a, b, c] leaves [status, c, b], so the order of the rest is not
    // kept.
    targets.pop_back();
  }

  // Sent after the lock is released. handlePart and handleKick set parted first, so a channel the
  // server already took us out of gets no PART.
  if (auto* ch = dynamic_cast<irc::Channel*>(target.get()); ch && !ch->parted) SendQueued(Sprintf("PART %s", ch->name));
  return {std::move(tid), Error()};
}

// Called once the query carries its new name, so the entry is found by the old one. Comparing the
// pointer leaves alone another query filed under that name. Only the key moves; the ID and the
// place in targets stay.
void Core::QueryRenamed(const irc::Query& query, std::string_view oldName) {
  std::unique_lock lk(mutex);
  auto it = index.find(indexKey("query", oldName));
  if (it == index.end() || it->second.get() != &query) return;
  TargetPtr t = std::move(it->second);
  index.erase(it);
  index.emplace(indexKey("query", query.Name()), std::move(t));
}

const std::string& Core::targetID(const irc::Target* target) const {
  auto it = targetIds.find(target);
  return it == targetIds.end() ? kNoID : it->second;
}

// The target handles the event before it is recorded on it. Without a handling client it is still
// recorded. The mutex must not be held here, since a query's Handle can reach QueryRenamed, which
// locks it.
void Core::deliver(const TargetPtr& target, Event& event) {
  if (Client* c = handlingClient()) target->Handle(event, *c);
  event.addTarget(target, targetID(target.get()));
}

// Null is accepted, so callers can pass a failed lookup straight in.
void Core::handleInTarget(const TargetPtr& target, Event& event) {
  if (target) deliver(target, event);
}

// False means no such channel and an untouched event, which lets handleMessage and handleNotice
// fall back to the status target.
bool Core::handleInChannel(std::string_view name, Event& event) {
  const TargetPtr* t = findChannelFolded(name);
  if (!t) return false;
  // The static_cast holds because findChannelFolded filters out foreign targets that pose as
  // channels.
  setPrefixedNick(event, static_cast<const irc::Channel&>(**t));
  deliver(*t, event);
  return true;
}

void Core::handleInTargets(std::string_view who, Event& event) {
  // Each target's membership is tested before it handles the event, so a
  // QUIT reaches every channel the user was in and a NICK finds the old nick.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // An own copy and an index, not an iterator: a handler that adds a target may reallocate
    // targets.
    const TargetPtr t = targets[i];
    const std::string_view kind = t->Kind();
    bool concerned = false;
    if (kind == "channel") {
      auto* ch = dynamic_cast<irc::Channel*>(t.get());
      // An empty who selects every channel; otherwise membership goes by event.Nick. When alice
      // becomes bob, channels listing alice and the query named alice are concerned.
      concerned = ch && (who.empty() || ch->userlist->Has(event.Nick));
    } else if (kind == "query") {
      concerned = t->Name() == who;
    } else if (kind == "status") {
      // Only the client's own events concern the status target, so handleNick updates nick after
      // this loop, not before.
      concerned = nick == event.Nick;
    }
    if (concerned) deliver(t, event);
  }
}

}  // namespace irc::detail
