#pragma once

namespace irc {
class Client;
class Event;
}  // namespace irc

namespace irc::handlers {

class Commands;

// The server-side roleplay extension. The commands npcc <nick> <text...>
// (speak as an NPC), npcac <nick> <text...> (act as one) and scenec <text...>
// (narrate) send NPC, NPCA and SCENE lines to the current channel. Incoming
// messages relayed for an NPC (nick starting with 0x1F) or a scene (nick
// starting with "=") get the render tag "mRoleplay" ("npc", "npca" or
// "scene"), the NPC's plain name as Nick, and lose a trailing " (attribution".
// On misuse it emits "error.input" and leaves the default action, so the line
// also reaches the server as typed. Register it after Input.
void MRoleplay(Event& event, Client& client);

// What MRoleplay does, carried out through commands (see HandleInput).
void HandleMRoleplay(Event& event, Commands& commands);

}  // namespace irc::handlers
