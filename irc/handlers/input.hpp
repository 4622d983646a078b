#pragma once

namespace irc {
class Client;
class Event;
}  // namespace irc

namespace irc::handlers {

class Commands;

// Gives typed text and the commands msg, me, action, describe and m their
// meaning: it takes those input events over (their default action is always
// prevented), cuts long texts to the line length, sends the lines and reports
// misuse as "error.input" events. Actions get a local "echo.action" event
// while the server does not echo (no "echo-message"). Every other event is
// left alone. Register it as the first handler.
void Input(Event& event, Client& client);

// What Input does, carried out through commands: for a handler of one's own
// that builds on it, and for tests without a server. (A name of its own, so
// that Input stays a single function that AddHandler takes as it is.)
void HandleInput(Event& event, Commands& commands);

}  // namespace irc::handlers
