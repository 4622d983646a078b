#include "irc/route/registry.hpp"

#include <algorithm>

#include "irc/ids.hpp"
#include "irc/ircutil/ascii.hpp"
#include "irc/status.hpp"

namespace irc::detail {

namespace {

const std::string noID;

// Our own kinds, whose names only change where we see it happen.
bool indexed(const irc::Target& t) {
  return dynamic_cast<const irc::Channel*>(&t) || dynamic_cast<const irc::Query*>(&t) ||
         dynamic_cast<const irc::Status*>(&t);
}

}  // namespace

std::string Registry::key(std::string_view kind, std::string_view name) {
  std::string k;
  k.reserve(kind.size() + 1 + name.size());
  k.append(kind).push_back('\0');
  k.append(name);
  return k;
}

std::pair<std::string, Error> Registry::Add(TargetPtr target, std::string id) {
  if (!target) return {std::string(), ErrTargetNotFound};
  const std::string_view kind = target->Kind();
  const std::string name = target->Name();
  if (Contains(target.get())) return {std::string(), ErrTargetAlreadyAdded};
  if (Find(kind, name)) return {std::string(), ErrTargetConflict};
  if (id.empty()) id = GenerateID();
  lastChannel = nullptr;
  targets.push_back(target);
  ids.emplace(target.get(), id);
  positions.emplace(target.get(), targets.size() - 1);
  if (dynamic_cast<irc::Channel*>(target.get())) channels.insert(target);
  if (indexed(*target))
    index.emplace(key(kind, name), target);
  else
    ++foreign;
  if (dynamic_cast<irc::Channel*>(target.get()) && foldedWith != "?")
    folded.emplace(ircutil::CaseMapped(name, foldedWith), target);
  if (dynamic_cast<irc::Query*>(target.get())) ++queries;
  return {std::move(id), Error()};
}

std::pair<std::string, Error> Registry::Remove(const TargetPtr& target) {
  auto at = target ? positions.find(target.get()) : positions.end();
  if (at == positions.end()) return {std::string(), ErrTargetNotFound};
  const auto it = targets.begin() + std::ptrdiff_t(at->second);
  positions.erase(at);
  channels.erase(target);
  lastChannel = nullptr;
  std::string id;
  if (auto idIt = ids.find(target.get()); idIt != ids.end()) {
    id = std::move(idIt->second);
    ids.erase(idIt);
  }
  if (indexed(*target)) {
    // By its key; a target renamed behind our back is looked for the long way.
    auto ix = index.find(key(target->Kind(), target->Name()));
    if (ix == index.end() || ix->second != target)
      ix = std::find_if(index.begin(), index.end(), [&](const auto& entry) { return entry.second == target; });
    if (ix != index.end()) index.erase(ix);
  } else {
    --foreign;
  }
  if (dynamic_cast<irc::Channel*>(target.get())) {
    auto f = folded.find(ircutil::CaseMapped(target->Name(), foldedWith));
    if (f != folded.end() && f->second == target) folded.erase(f);
  }
  if (dynamic_cast<irc::Query*>(target.get())) --queries;
  // The last target fills the gap: removal is O(1) and the status target,
  // registered first and never removed, stays first.
  if (*it != targets.back()) {
    *it = std::move(targets.back());
    positions[it->get()] = std::size_t(it - targets.begin());
  }
  targets.pop_back();
  return {std::move(id), Error()};
}

void Registry::Renamed(const irc::Query& query, std::string_view oldName) {
  auto it = index.find(key("query", oldName));
  if (it == index.end() || it->second.get() != &query) return;
  TargetPtr t = std::move(it->second);
  index.erase(it);
  // A query already holding the new name keeps it; the caller closed it first.
  index.emplace(key("query", query.Name()), std::move(t));
}

const TargetPtr* Registry::Find(std::string_view kind, std::string_view name) const {
  if (foreign == 0) {
    thread_local std::string k;
    k.assign(kind).push_back('\0');
    k.append(name);
    auto it = index.find(k);
    return it == index.end() ? nullptr : &it->second;
  }
  for (const auto& t : targets)
    if (t->Kind() == kind && t->Name() == name) return &t;
  return nullptr;
}

const TargetPtr* Registry::FindChannel(std::string_view name) const {
  // Channel traffic comes in runs: the last channel found first.
  if (lastChannel && name == lastChannelName) return lastChannel;
  const TargetPtr* t = Find("channel", name);
  // A foreign target that calls itself a channel is no Channel.
  if (t && foreign > 0 && !dynamic_cast<irc::Channel*>(t->get())) return nullptr;
  if (t && foreign == 0) {
    lastChannel = t;
    lastChannelName.assign(name);
  }
  return t;
}

const TargetPtr* Registry::FindChannelFolded(std::string_view name, std::string_view casemapping) const {
  if (const TargetPtr* t = FindChannel(name)) return t;
  if (foldedWith != casemapping) {
    // The server's casemapping changed (or was just learnt): map afresh.
    folded.clear();
    for (const auto& t : targets)
      if (dynamic_cast<irc::Channel*>(t.get())) folded.emplace(ircutil::CaseMapped(t->Name(), casemapping), t);
    foldedWith.assign(casemapping);
  }
  auto it = folded.find(ircutil::CaseMapped(name, casemapping));
  return it == folded.end() ? nullptr : &it->second;
}

std::size_t Registry::Position(const irc::Target* target) const {
  auto it = positions.find(target);
  return it == positions.end() ? std::string::npos : it->second;
}

const std::string& Registry::ID(const irc::Target* target) const {
  auto it = ids.find(target);
  return it == ids.end() ? noID : it->second;
}

}  // namespace irc::detail
