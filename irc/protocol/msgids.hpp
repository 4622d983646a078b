#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace irc::detail {

// The message IDs (IRCv3 message-ids, the "msgid" tag) handled lately, per
// target, so that a message seen again (a history replay after a reconnect,
// a bouncer's playback) can be marked as a duplicate. Bounded: the last
// PerTarget IDs of each target, and at most MaxTargets targets (the one
// touched longest ago is forgotten first).
class MsgIDs {
 public:
  static constexpr std::size_t PerTarget = 1000;
  static constexpr std::size_t MaxTargets = 4096;

  // Whether id was handled before for target; records it when not. An empty
  // id is never a duplicate and is not recorded.
  bool Seen(std::string_view target, std::string_view id);
  // Forgets a target's IDs (the target was removed).
  void Forget(std::string_view target);
  std::size_t Targets() const { return byTarget.size(); }

 private:
  struct Recent {
    std::deque<std::string> order;             // oldest first
    std::unordered_set<std::string_view> ids;  // views into order's strings
    std::uint64_t touched = 0;
  };
  void evictOldest();

  std::unordered_map<std::string, Recent> byTarget;
  std::uint64_t clock = 0;
};

}  // namespace irc::detail
