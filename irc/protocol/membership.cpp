#include <mutex>
#include <string_view>

#include "irc/core.hpp"
#include "irc/ircutil/casemap.hpp"
#include "irc/protocol/rejoin.hpp"
#include "irc/route/modes.hpp"

namespace irc::detail {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

void Core::handleJoin(Event& event) {
  const std::string& name = event.Arg(0);
  if (event.Nick == nick) {
    // A channel without a name is no channel.
    if (name.empty()) return;
    // A server may echo the JOIN in another letter case than we typed.
    std::shared_ptr<irc::Channel> channel = channelNamed(name);
    if (channel) {
      // Back in a channel that was kept across a reconnection: the target
      // keeps its ID, and the NAMES that follow refill its list, so members
      // who left meanwhile do not linger.
      ChannelAccess::Users(*channel).Clear();
    } else {
      channel = std::make_shared<irc::Channel>(name, isupport);
      addTargetOnStrand(channel);
    }
    ChannelAccess::Joined(*channel) = true;
    rejoining.Joined(ChannelAccess::Name(*channel));
    handleInTarget(channel, event);
    return;
  }
  handleInTarget(channelNamed(name), event);
}

void Core::forgetChannel(const std::shared_ptr<irc::Channel>& channel) {
  // Left already: no PART on removal.
  ChannelAccess::Parted(*channel) = true;
  channelKeys.erase(ChannelAccess::Name(*channel));
  rejoining.Joined(ChannelAccess::Name(*channel));
  removeTargetOnStrand(channel);
}

void Core::handlePart(Event& event) {
  std::shared_ptr<irc::Channel> channel = channelNamed(event.Arg(0));
  if (!channel) return;
  if (event.Nick == nick) return forgetChannel(channel);
  handleInTarget(channel, event);
}

void Core::handleKick(Event& event) {
  std::shared_ptr<irc::Channel> channel = channelNamed(event.Arg(0));
  if (!channel) return;
  if (event.Arg(1) == nick) return forgetChannel(channel);
  handleInTarget(channel, event);
}

void Core::handleNick(Event& event) {
  const std::string& to = event.Arg(0);
  if (event.Nick == nick) {
    // Our own new nick may still be held by a member the server has since
    // dropped (a ghost we renamed away from): that member is stale.
    for (const auto& t : router.Registered().Targets()) {
      auto* ch = dynamic_cast<irc::Channel*>(t.get());
      if (ch && !ircutil::EqualFold(to, event.Nick) && ChannelAccess::Users(*ch).Has(to))
        ChannelAccess::Users(*ch).Remove(to);
    }
  } else if (!to.empty() && to != event.Nick) {
    // A peer taking the name of another open query: that query's peer no
    // longer bears the name, so it closes and the renamed one takes it.
    TargetPtr renamed = Target("query", event.Nick);
    TargetPtr other = Target("query", to);
    if (renamed && other && renamed != other) removeTargetOnStrand(other);
  }
  // Route first: the targets recognise the client's own change by its old nick.
  handleInTargets(event.Nick, event);
  std::unique_lock lk(mutex);
  if (event.Nick == nick) nick = to;
}

void Core::handleChghost(Event& event) {
  {
    std::unique_lock lk(mutex);
    if (event.Nick == nick) {
      user = event.Arg(0);
      host = event.Arg(1);
    }
  }
  handleInTargets(event.Nick, event);
}

void Core::handleHostHidden(Event& event) {
  // RPL_VISIBLEHOST (396): "<me> <host> :is now your displayed host". Message
  // cutting needs the host others see.
  if (event.Args.size() < 2 || event.Args[0] != nick || event.Args[1].empty()) return;
  const std::string& shown = event.Args[1];
  std::unique_lock lk(mutex);
  host = shown;
}

void Core::handleUserEvent(Event& event) { handleInTargets(event.Nick, event); }

void Core::handleMode(Event& event) {
  const std::string& name = event.Arg(0);
  // User modes, and channels the client is not in, concern no target here.
  if (name.empty() || !isupport.IsChannel(name)) return;
  auto channel = channelNamed(name);
  if (!channel) return;
  noteChannelKey(*channel, event, 1);
  handleInTarget(channel, event);
}

void Core::handleChannelModes(Event& event) {
  // RPL_CHANNELMODEIS (324): "<me> <channel> <modes> <args>...".
  if (auto channel = channelNamed(event.Arg(1))) noteChannelKey(*channel, event, 2);
}

void Core::noteChannelKey(const irc::Channel& channel, const Event& event, int modesAt) {
  // The walk the channel's own is, for +k's argument (or -k).
  WalkModes(event, modesAt, isupport, [&](char32_t mode, bool adding, std::string_view arg) {
    if (mode != U'k') return;
    // Servers hide the key from those without the right to see it.
    if (adding && !arg.empty() && arg != "*")
      channelKeys.insert_or_assign(ChannelAccess::Name(channel), std::string(arg));
    else if (!adding)
      channelKeys.erase(ChannelAccess::Name(channel));
  });
}

void Core::noteSentJoin(std::string_view line) {
  for (auto& [channel, key] : SentJoinKeys(line))
    if (!key.empty()) channelKeys.insert_or_assign(channel, key);
}

void Core::handleNames(Event& event) {
  // RPL_NAMREPLY (353): "<client> <symbol> <channel> :<names>";
  // RPL_ENDOFNAMES (366): "<client> <channel> :End of /NAMES list".
  const std::string& name = event.Name() == "packet.353" ? event.Arg(2) : event.Arg(1);
  handleInTarget(channelNamed(name), event);
}

void Core::handleMessage(Event& event) {
  const std::string& recipient = event.Arg(0);
  if (recipient == nick) {
    // A message without a sender opens no query.
    if (event.Nick.empty()) return handleInTarget(status, event);
    TargetPtr query = Target("query", event.Nick);
    if (!query && config.MaxQueries && router.Registered().Queries() >= config.MaxQueries)
      return handleInTarget(status, event);
    if (!query) {
      list::User peer;
      peer.Nick = event.Nick;
      peer.User = event.User;
      peer.Host = event.Host;
      query = std::make_shared<irc::Query>(std::move(peer));
      auto [id, err] = addTargetOnStrand(query);
      if (!err) event.RenderTags["spawned"] = std::move(id);
    }
    handleInTarget(query, event);
    return;
  }
  if (handleInChannel(withoutStatusPrefix(recipient), event)) return;
  handleInTarget(status, event);
}

void Core::handleNotice(Event& event) {
  const std::string_view recipient = withoutStatusPrefix(event.Arg(0));
  if (!recipient.empty() && isupport.IsChannel(recipient)) {
    if (handleInChannel(recipient, event)) return;
  } else {
    // A notice to the client that names one of its channels (services and
    // ChanServ entry messages do) is shown in the first such channel.
    std::string_view text = event.Arg(1);
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && isSpace(text[i])) ++i;
      std::size_t start = i;
      while (i < text.size() && !isSpace(text[i])) ++i;
      if (start == i) break;
      std::string_view word = text.substr(start, i - start);
      if (!isupport.IsChannel(word)) continue;
      if (handleInChannel(word, event)) return;
    }
  }
  handleInTarget(status, event);
}

}  // namespace irc::detail
