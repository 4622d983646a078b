#pragma once

#include <atomic>
#include <memory>

#include "irc/isupport/isupport.hpp"
#include "irc/list/list.hpp"
#include "irc/target.hpp"

namespace irc {

namespace detail {
struct ChannelAccess;
}

// A channel the client has joined. It owns the channel's user list and keeps
// it current from the channel events routed to it.
class Channel final : public Target {
 public:
  // A channel with an empty user list that ranks its members by the client's
  // ISUPPORT store, which must outlive it. The client makes channels on JOIN;
  // a caller rarely needs to.
  Channel(std::string name, isupport::ISupport& isupport);

  void Handle(Event& event, Client& client) override;
  std::string_view Kind() const override { return "channel"; }
  std::string Name() const override { return name; }
  // The channel's name and a copy of its user list; safe from any thread.
  TargetState State() const override;

  // True once the client has left the channel (its own PART or a KICK), so
  // that removing it sends no PART. Read it on the client's strand, from a
  // handler.
  bool Parted() const { return parted; }
  // False while the client is not in the channel: after the server refused
  // it on a rejoin, until a JOIN succeeds. The user list is then empty.
  bool Joined() const { return joined.load(std::memory_order_relaxed); }
  // A read-only view of the live user list, safe from any thread; it keeps
  // the list alive after the channel is gone.
  list::Immutable UserList() const;

 private:
  friend struct detail::ChannelAccess;

  void handleMode(const Event& event, isupport::ISupport& isupport);

  const std::string name;
  // Shared with the views UserList hands out, which may outlive the channel.
  std::shared_ptr<list::List> userlist;
  bool parted = false;             // written and read on the client's strand only
  list::User joiner;               // a JOIN's member, kept for its texts' storage; strand only
  std::atomic<bool> joined{true};  // written on the strand, read anywhere
};

}  // namespace irc
