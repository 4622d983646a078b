// Duplicate detection by message ID (extensions/message-ids.md: "a unique
// identifier for the message").
#include "irc/protocol/msgids.hpp"

namespace irc::detail {

bool MsgIDs::Seen(std::string_view target, std::string_view id) {
  if (id.empty()) return false;
  auto it = byTarget.find(std::string(target));
  if (it == byTarget.end()) {
    if (byTarget.size() >= MaxTargets) evictOldest();
    it = byTarget.emplace(std::string(target), Recent{}).first;
  }
  Recent& r = it->second;
  r.touched = ++clock;
  if (r.ids.contains(id)) return true;
  if (r.order.size() >= PerTarget) {
    r.ids.erase(r.order.front());
    r.order.pop_front();
  }
  // A deque never moves its elements on push_back or pop_front, so the views stay valid.
  r.order.emplace_back(id);
  r.ids.insert(r.order.back());
  return false;
}

void MsgIDs::Forget(std::string_view target) { byTarget.erase(std::string(target)); }

void MsgIDs::evictOldest() {
  auto oldest = byTarget.begin();
  for (auto it = byTarget.begin(); it != byTarget.end(); ++it)
    if (it->second.touched < oldest->second.touched) oldest = it;
  if (oldest != byTarget.end()) byTarget.erase(oldest);
}

}  // namespace irc::detail
