#pragma once

#include <shared_mutex>

#include "irc/list/list.hpp"
#include "irc/target.hpp"

namespace irc {

// A private conversation with one user, named after the peer's nick.
class Query final : public Target {
 public:
  // A query with the peer user; their away text and channel modes are
  // dropped, since they say nothing about the conversation.
  explicit Query(list::User user);

  void Handle(Event& event, Client& client) override;
  std::string_view Kind() const override { return "query"; }
  std::string Name() const override;
  // The peer's nick as the name and the peer as its only user; safe from any
  // thread.
  TargetState State() const override;
  // A copy of the peer, kept current from NICK, ACCOUNT and CHGHOST; safe
  // from any thread.
  list::User User() const;

 private:
  mutable std::shared_mutex mutex;  // Handle writes while snapshots read
  list::User user;
};

}  // namespace irc
