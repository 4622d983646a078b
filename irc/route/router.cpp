// Which targets an event belongs to: the channel or query it names, the
// channels and query of its sender, or the status target.
#include "irc/route/router.hpp"

#include <algorithm>
#include <vector>

#include "irc/route/channel_access.hpp"
#include "irc/wire/event_access.hpp"
#include "irc/wire/tag_access.hpp"

namespace irc::detail {

std::shared_ptr<irc::Channel> Router::ChannelNamed(std::string_view name) const {
  const TargetPtr* t = registry.FindChannelFolded(name, casemapping);
  return t ? std::static_pointer_cast<irc::Channel>(*t) : nullptr;
}

std::string_view Router::WithoutStatusPrefix(std::string_view recipient, const isupport::ISupport& isupport) const {
  // STATUSMSG: "@#chan" (or "@+#chan") reaches members with those prefixes;
  // it is the channel's traffic.
  std::size_t n = 0;
  while (n < recipient.size() && statusPrefixes.find(recipient[n]) != std::string::npos) ++n;
  if (n > 0 && n < recipient.size() && isupport.IsChannel(recipient.substr(n))) recipient.remove_prefix(n);
  return recipient;
}

void Router::deliver(const TargetPtr& target, Event& event, TargetHandling& handling) {
  handling.HandleInTarget(target, event);
  EventAccess::AddTarget(event, target, registry.ID(target.get()));
}

void Router::ToTarget(const TargetPtr& target, Event& event, TargetHandling& handling) {
  if (target) deliver(target, event, handling);
}

bool Router::ToChannel(std::string_view name, Event& event, TargetHandling& handling) {
  const TargetPtr* t = registry.FindChannelFolded(name, casemapping);
  if (!t) return false;
  setPrefixedNick(event, static_cast<const irc::Channel&>(**t));
  deliver(*t, event, handling);
  return true;
}

void Router::ToConcerned(std::string_view who, Event& event, TargetHandling& handling, std::string_view ownNick,
                         const TargetPtr& status) {
  // Each target's membership is tested before any handles the event, so a
  // QUIT reaches every channel the user was in and a NICK finds the old nick.
  // The targets concerned are the channels that hold the nick, the query of
  // that peer (by its index, so many queries cost nothing) and the status
  // target for our own nick, told in the registry's order.
  if (registry.Foreign() == 0) {
    // The member's storage is reused; a nested call finds it taken and grows its own.
    std::vector<TargetPtr> concerned;
    concerned.swap(concernedTargets);
    concerned.clear();
    for (const TargetPtr& t : registry.Channels())
      if (who.empty() || ChannelAccess::Users(static_cast<const irc::Channel&>(*t)).Has(event.Nick))
        concerned.push_back(t);
    if (const TargetPtr* q = registry.Find("query", who)) concerned.push_back(*q);
    if (ownNick == event.Nick) concerned.push_back(status);
    std::sort(concerned.begin(), concerned.end(), [&](const TargetPtr& a, const TargetPtr& b) {
      return registry.Position(a.get()) < registry.Position(b.get());
    });
    // A target's Handle may not change the registry, but nothing here relies on it.
    for (const TargetPtr& t : concerned) deliver(t, event, handling);
    concerned.clear();
    concernedTargets.swap(concerned);
    return;
  }
  // The embedder's targets may name themselves anything: every one is looked at.
  const auto& targets = registry.Targets();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const TargetPtr t = targets[i];
    const std::string_view kind = t->Kind();
    bool concerned = false;
    if (kind == "channel") {
      auto* ch = dynamic_cast<irc::Channel*>(t.get());
      concerned = ch && (who.empty() || ChannelAccess::Users(*ch).Has(event.Nick));
    } else if (kind == "query") {
      concerned = t->Name() == who;
    } else if (kind == "status") {
      concerned = ownNick == event.Nick;
    }
    if (concerned) deliver(t, event, handling);
  }
}

void Router::setPrefixedNick(Event& event, const irc::Channel& channel) {
  // A message also tells the sender's account: one lookup does both.
  if (const std::string_view name = event.Name(); name == "packet.privmsg" || name == "ctcp.action") {
    // Peeked, so that a line whose tags nobody else reads is never split.
    const std::string_view acct = TagAccess::Peek(event.Tags, "account").value_or(std::string_view());
    if (ChannelAccess::Users(channel).MessageFrom(event.Nick, acct, prefixedBuffer))
      event.RenderTags["prefixedNick"].swap(prefixedBuffer);
    EventAccess::SenderLookedUp(event) = true;
    return;
  }
  if (auto prefixed = ChannelAccess::Users(channel).PrefixedNick(event.Nick)) {
    event.RenderTags["prefixedNick"] = std::move(*prefixed);
  }
}

}  // namespace irc::detail
