#include "irc/handlers/mroleplay.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "irc/channel.hpp"
#include "irc/event.hpp"
#include "irc/format.hpp"
#include "irc/handlers/commands.hpp"
#include "irc/handlers/detail/client_commands.hpp"
#include "irc/ircutil/ircutil.hpp"

namespace irc::handlers {

namespace {

// An NPC's nick on the wire is its name between two of these bytes.
constexpr char npcMarker = '\x1F';
constexpr char sceneMarker = '=';
// The two markers around an NPC's name in the relayed prefix.
constexpr int npcMarkersLength = 2;
// Fixed bytes that the server's relay of an NPC line adds beyond the message
// template, the NPC's name with its markers, the sender's nick and the
// channel.
constexpr int npcRelayExtra = 20;
// The same for a SCENE line, beyond the template, the sender's nick and the
// channel.
constexpr int sceneRelayExtra = 27;

void fail(Commands& commands, std::string message) {
  commands.EmitNonBlocking(NewErrorEvent("input", std::move(message)));
}

// "\x1F" name "\x1F" gives name; a nick too short for its markers becomes
// empty.
std::string npcName(std::string_view nick) {
  nick.remove_prefix(1);
  if (!nick.empty() && nick.back() == npcMarker) nick.remove_suffix(1);
  return std::string(nick);
}

// Removes a trailing " (attribution" that the server appends; the closing
// parenthesis is optional, and an attribution holding a space is kept.
void removeAttribution(std::string& text) {
  const std::size_t space = text.rfind(' ');
  const std::size_t paren = text.rfind('(');
  if (space != std::string::npos && paren != std::string::npos && paren == space + 1) text.resize(space);
}

void markIncoming(Event& event) {
  if (!event.Nick.empty() && event.Nick.front() == npcMarker) {
    event.Nick = npcName(event.Nick);
    event.RenderTags["mRoleplay"] = event.Verb() == "PRIVMSG" ? "npc" : "npca";
  } else if (!event.Nick.empty() && event.Nick.front() == sceneMarker) {
    event.RenderTags["mRoleplay"] = "scene";
  } else {
    return;
  }
  removeAttribution(event.Text);
}

// The pieces of text for lines with this overhead. None, with an error
// emitted and the default prevented, when the overhead leaves no room: the
// line sent as typed would be cut off by the server just the same.
std::vector<std::string> cutOrFail(Event& event, Commands& commands, std::string_view text, int overhead) {
  if (overhead >= ircutil::LineBudget) {
    event.PreventDefault();
    fail(commands, "Target name too long");
    return {};
  }
  return ircutil::CutMessage(text, overhead);
}

void handleNpc(Event& event, Commands& commands) {
  const bool action = event.Verb() == "npcac";
  const auto [name, text] = ircutil::ParseArgAndText(event.Text);
  if (name.empty() || text.empty()) {
    fail(commands, "Usage: /" + event.Verb() + " <nick> <text...>");
    return;
  }
  const auto channel = event.ChannelTarget();
  if (!channel) {
    fail(commands, "Target is not a channel");
    return;
  }
  const std::string channelName = channel->Name();
  const std::string npc(name);
  const int overhead =
      ircutil::MessageOverhead(npc, commands.Nick(), {}, channelName, action) + npcMarkersLength + npcRelayExtra;
  const auto pieces = cutOrFail(event, commands, text, overhead);
  if (pieces.empty()) return;
  for (const std::string& piece : pieces)
    commands.SendQueued(Sprintf("%s %s %s :%s", action ? "NPCA" : "NPC", channelName, npc, piece));
  event.PreventDefault();
}

void handleScene(Event& event, Commands& commands) {
  if (event.Text.empty()) {
    fail(commands, "Usage: /scenec <text...>");
    return;
  }
  const auto channel = event.ChannelTarget();
  if (!channel) {
    fail(commands, "Target is not a channel");
    return;
  }
  const std::string channelName = channel->Name();
  const int overhead = ircutil::MessageOverhead(commands.Nick(), {}, {}, channelName, false) + sceneRelayExtra;
  const auto pieces = cutOrFail(event, commands, event.Text, overhead);
  if (pieces.empty()) return;
  for (const std::string& piece : pieces) commands.SendQueued(Sprintf("SCENE %s :%s", channelName, piece));
  event.PreventDefault();
}

}  // namespace

void HandleMRoleplay(Event& event, Commands& commands) {
  const std::string& name = event.Name();
  if (name == "packet.privmsg" || name == "ctcp.action") {
    markIncoming(event);
  } else if (name == "input.npcc" || name == "input.npcac") {
    handleNpc(event, commands);
  } else if (name == "input.scenec") {
    handleScene(event, commands);
  }
}

void MRoleplay(Event& event, Client& client) {
  detail::ClientCommands commands(client);
  HandleMRoleplay(event, commands);
}

}  // namespace irc::handlers
