#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "irc/channel.hpp"

namespace irc::detail {

// The one way the library's internals reach what Channel keeps private: the
// membership reactions and the router keep its list and flags.
struct ChannelAccess {
  static const std::string& Name(const Channel& c) { return c.name; }
  static list::List& Users(const Channel& c) { return *c.userlist; }
  static bool& Parted(Channel& c) { return c.parted; }
  static std::atomic<bool>& Joined(Channel& c) { return c.joined; }
};

}  // namespace irc::detail
