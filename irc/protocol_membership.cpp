#include <mutex>
#include <string_view>

#include "irc/detail/core.hpp"

namespace irc::detail {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

void Core::handleJoin(Event& event) {
  const std::string& name = event.Arg(0);
  if (event.Nick == nick) {
    std::shared_ptr<irc::Channel> channel = Channel(name);
    if (channel) {
      // Back in a channel that was kept across a reconnection: the target
      // keeps its ID, and the NAMES that follow refill its list, so members
      // who left meanwhile do not linger.
      channel->userlist->Clear();
    } else {
      channel = std::make_shared<irc::Channel>(name, isupport);
      addTargetOnStrand(channel);
    }
    handleInTarget(channel, event);
    return;
  }
  handleInTarget(Channel(name), event);
}

void Core::handlePart(Event& event) {
  std::shared_ptr<irc::Channel> channel = Channel(event.Arg(0));
  if (!channel) return;
  if (event.Nick == nick) {
    // Left already: no PART on removal.
    channel->parted = true;
    removeTargetOnStrand(channel);
    return;
  }
  handleInTarget(channel, event);
}

void Core::handleKick(Event& event) {
  std::shared_ptr<irc::Channel> channel = Channel(event.Arg(0));
  if (!channel) return;
  if (event.Arg(1) == nick) {
    channel->parted = true;
    removeTargetOnStrand(channel);
    return;
  }
  handleInTarget(channel, event);
}

void Core::handleNick(Event& event) {
  // Route first: the targets recognise the client's own change by its old nick.
  handleInTargets(event.Nick, event);
  std::unique_lock lk(mutex);
  if (event.Nick == nick) nick = event.Arg(0);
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

void Core::handleUserEvent(Event& event) { handleInTargets(event.Nick, event); }

void Core::handleMode(Event& event) {
  const std::string& name = event.Arg(0);
  // User modes, and channels the client is not in, concern no target here.
  if (name.empty() || !isupport.IsChannel(name)) return;
  handleInTarget(Channel(name), event);
}

void Core::handleNames(Event& event) {
  // RPL_NAMREPLY (353): "<client> <symbol> <channel> :<names>";
  // RPL_ENDOFNAMES (366): "<client> <channel> :End of /NAMES list".
  const std::string& name = event.Name() == "packet.353" ? event.Arg(2) : event.Arg(1);
  handleInTarget(Channel(name), event);
}

void Core::handleMessage(Event& event) {
  const std::string& recipient = event.Arg(0);
  // Only the event loop writes nick, so it is read here without the lock.
  if (recipient == nick) {
    TargetPtr query = Target("query", event.Nick);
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
  if (handleInChannel(recipient, event)) return;
  handleInTarget(status, event);
}

void Core::handleNotice(Event& event) {
  const std::string& recipient = event.Arg(0);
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

void Core::setPrefixedNick(Event& event, const irc::Channel& channel) {
  if (auto prefixed = channel.userlist->PrefixedNick(event.Nick)) {
    event.RenderTags["prefixedNick"] = std::move(*prefixed);
  }
}

}  // namespace irc::detail
