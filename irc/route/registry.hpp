#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "irc/channel.hpp"
#include "irc/error.hpp"
#include "irc/query.hpp"
#include "irc/target.hpp"

namespace irc::detail {

// The open targets of one client, in the registry's order (appended when
// added; the last one moves into the gap of a removed one), each with its ID,
// and found by kind and name in constant time. A plain data structure: the
// client writes it on its strand under its lock, so that other threads may
// read it under the lock shared.
class Registry {
 public:
  // ErrTargetNotFound for a null target, ErrTargetAlreadyAdded,
  // ErrTargetConflict for the kind and name of another target; else the ID
  // (id when given, a new one otherwise).
  std::pair<std::string, Error> Add(TargetPtr target, std::string id = {});
  // The removed target's ID; ErrTargetNotFound when absent. The caller keeps
  // the status target (ErrTargetIsStatus) and what removal means elsewhere.
  std::pair<std::string, Error> Remove(const TargetPtr& target);
  // A query handled a NICK: it is found under its new name from now on.
  void Renamed(const irc::Query& query, std::string_view oldName);

  const TargetPtr* Find(std::string_view kind, std::string_view name) const;
  // A Channel of exactly that name (never an embedder's target of kind
  // "channel"); the last one found is looked at first.
  const TargetPtr* FindChannel(std::string_view name) const;
  // The exact name first, then the name under casemapping ("ascii",
  // "rfc1459", "strict-rfc1459"; other values as rfc1459).
  const TargetPtr* FindChannelFolded(std::string_view name, std::string_view casemapping) const;
  bool Contains(const irc::Target* target) const { return ids.count(target) != 0; }
  // Empty for a target not registered.
  const std::string& ID(const irc::Target* target) const;
  const std::vector<TargetPtr>& Targets() const { return targets; }
  std::size_t Queries() const { return queries; }
  // Our own channels, in no particular order: the targets a user's QUIT or
  // NICK may concern besides the user's query, found without a walk of the
  // queries.
  const std::unordered_set<TargetPtr>& Channels() const { return channels; }
  // The embedder's targets, which only a walk of every target finds.
  std::size_t Foreign() const { return foreign; }
  // The target's place in Targets(); npos for a target not registered.
  std::size_t Position(const irc::Target* target) const;

 private:
  static std::string key(std::string_view kind, std::string_view name);

  std::vector<TargetPtr> targets;
  std::unordered_map<const irc::Target*, std::string> ids;
  std::unordered_map<const irc::Target*, std::size_t> positions;  // in targets
  std::unordered_set<TargetPtr> channels;
  // Our own channels, queries and status by kind and name; the embedder's
  // targets are found by walking the list, as their names may change behind
  // our back.
  std::unordered_map<std::string, TargetPtr> index;
  std::size_t foreign = 0;
  std::size_t queries = 0;
  // Channels by their casemapped name, and the mapping used for it.
  mutable std::unordered_map<std::string, TargetPtr> folded;
  mutable std::string foldedWith = "?";
  mutable const TargetPtr* lastChannel = nullptr;
  mutable std::string lastChannelName;
};

}  // namespace irc::detail
