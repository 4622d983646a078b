#pragma once

#include <atomic>
#include <memory>

#include "irc/isupport/isupport.hpp"
#include "irc/list/list.hpp"
#include "irc/target.hpp"

namespace irc {

namespace detail {
class Core;
}

// A channel the client has joined. It owns the channel's user list and keeps
// it current from the channel events routed to it.
class Channel final : public Target {
 public:
  Channel(std::string name, isupport::ISupport& isupport);

  void Handle(Event& event, Client& client) override;
  std::string_view Kind() const override { return "channel"; }
  std::string Name() const override { return name; }
  TargetState State() const override;

  bool Parted() const { return parted; }
  // False while the client is not in the channel: after the server refused
  // it on a rejoin, until a JOIN succeeds. The user list is then empty.
  bool Joined() const { return joined.load(std::memory_order_relaxed); }
  list::Immutable UserList() const;

 private:
  friend class detail::Core;

  void handleMode(const Event& event, isupport::ISupport& isupport);

  const std::string name;
  // Shared with the views UserList hands out, which may outlive the channel.
  std::shared_ptr<list::List> userlist;
  bool parted = false;  // written and read on the client's strand only
  std::atomic<bool> joined{true};  // written on the strand, read anywhere
};

}  // namespace irc
