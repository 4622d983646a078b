// Which targets an event belongs to: the channel or query it names, the
// channels and query of its sender, or the status target.
#include "irc/route/router.hpp"

#include "irc/route/channel_access.hpp"
#include "irc/wire/event_access.hpp"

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

void Router::ToConcerned(std::string_view who, Event& event, TargetHandling& handling, std::string_view ownNick) {
  // Each target's membership is tested before it handles the event, so a
  // QUIT reaches every channel the user was in and a NICK finds the old nick.
  // By index, and on a copy of the pointer: a target's Handle may not change
  // the registry, but nothing here relies on it.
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
  if (event.Name() == "packet.privmsg" || event.Name() == "ctcp.action") {
    auto account = event.Tags.find("account");
    const std::string_view acct = account != event.Tags.end() ? std::string_view(account->second) : std::string_view();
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
