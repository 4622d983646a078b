#pragma once

#include <shared_mutex>

#include "irc/list/list.hpp"
#include "irc/target.hpp"

namespace irc {

// A private conversation with one user, named after the peer's nick.
class Query final : public Target {
 public:
  explicit Query(list::User user);

  void Handle(Event& event, Client& client) override;
  std::string_view Kind() const override { return "query"; }
  std::string Name() const override;
  TargetState State() const override;
  list::User User() const;

 private:
  mutable std::shared_mutex mutex;  // Handle writes while snapshots read
  list::User user;
};

}  // namespace irc
