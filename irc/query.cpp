/*
 * Keeps the peer of one private conversation current and hands out copies of it. Handle applies
 * nick, account and host changes under the exclusive lock while the getters copy under the shared
 * one, so no reader sees half an update. A nick change also renames the query, so the core is told
 * to move its lookup key.
 */
#include "irc/query.hpp"

#include <mutex>
#include <utility>

#include "irc/client.hpp"
#include "irc/core.hpp"
#include "irc/event.hpp"

namespace irc {

Query::Query(list::User user) : user(std::move(user)) {
  // A query records who the peer is, not their standing in some channel.
  this->user.Away.clear();
  this->user.Modes.clear();
  this->user.Prefixes.clear();
  this->user.PrefixedNick.clear();
}

void Query::Handle(Event& event, Client& client) {
  const std::string& name = event.Name();
  if (name == "packet.nick") {
    std::string old;
    {
      // Released before QueryRenamed, which calls Name(): that locks this same mutex and would
      // deadlock.
      std::unique_lock lk(mutex);
      old = std::exchange(user.Nick, event.Arg(0));
    }
    detail::ClientAccess::Core(client).QueryRenamed(*this, old);
  } else if (name == "packet.account") {
    const std::string& account = event.Arg(0);
    std::unique_lock lk(mutex);
    // "*" is how account-notify says the user logged out.
    user.Account = (account.empty() || account == "*") ? std::string() : account;
  } else if (name == "packet.chghost") {
    std::unique_lock lk(mutex);
    user.User = event.Arg(0);
    user.Host = event.Arg(1);
  }
}

std::string Query::Name() const {
  std::shared_lock lk(mutex);
  return user.Nick;
}

TargetState Query::State() const {
  TargetState s;
  s.Kind = "query";
  std::shared_lock lk(mutex);
  s.Name = user.Nick;
  s.Users.push_back(user);
  return s;
}

list::User Query::User() const {
  std::shared_lock lk(mutex);
  return user;
}

}  // namespace irc
