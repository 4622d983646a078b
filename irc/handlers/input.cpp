#include "irc/handlers/input.hpp"

#include <string>
#include <string_view>

#include "irc/channel.hpp"
#include "irc/event.hpp"
#include "irc/format.hpp"
#include "irc/handlers/commands.hpp"
#include "irc/handlers/detail/client_commands.hpp"
#include "irc/ircutil/ircutil.hpp"
#include "irc/target.hpp"

namespace irc::handlers {

namespace {

enum class Via { Queue, Direct, Action };

struct Command {
  std::string_view usage;
  bool targetInText;  // "<target> <text...>" rather than the current target
  bool action;        // counts the CTCP wrapping in the overhead
  Via via;
};

void fail(Commands& commands, std::string_view message) {
  commands.EmitNonBlocking(NewErrorEvent("input", std::string(message)));
}

// Sends text to targetName, cut to fit the line once the server relays it.
void sendCut(Commands& commands, const std::string& targetName, std::string_view text, const Command& cmd) {
  // With no room left every line would be cut off by the server.
  const std::vector<std::string> pieces = ircutil::CutForTarget(text, commands.PrivmsgOverhead(targetName, cmd.action));
  if (pieces.empty()) {
    fail(commands, "Target name too long");
    return;
  }
  for (const std::string& piece : pieces) {
    switch (cmd.via) {
      case Via::Queue:
        commands.SendQueued(Sprintf("PRIVMSG %s :%s", targetName, piece));
        break;
      case Via::Direct:
        // A refused line is reported here, as the send queue reports its own;
        // a failed write comes as "error.write", and without a connection
        // nothing is said.
        if (const Error err = commands.Send(Sprintf("PRIVMSG %s :%s", targetName, piece));
            err && err != ErrNoConnection)
          commands.EmitNonBlocking(NewErrorEvent("send", err.Message()));
        break;
      case Via::Action:
        commands.SendCTCP("ACTION", targetName, false, piece);
        // Without echo-message the server will not show us our own action.
        if (!commands.CapEnabled("echo-message")) {
          Event echo = NewEvent("echo", "action");
          echo.Time = Timestamp::Now();
          echo.Nick = commands.Nick();
          echo.User = commands.User();
          echo.Host = commands.Host();
          echo.Args = {targetName};
          echo.Text = piece;
          commands.EmitNonBlocking(std::move(echo));
        }
        break;
    }
  }
}

void handle(Event& event, Commands& commands, const Command& cmd) {
  event.PreventDefault();
  if (cmd.targetInText) {
    const auto [targetName, text] = ircutil::ParseArgAndText(event.Text);
    if (targetName.empty() || text.empty()) return fail(commands, cmd.usage);
    sendCut(commands, std::string(targetName), text, cmd);
    return;
  }
  if (event.Text.empty()) return fail(commands, cmd.usage);
  // A query is preferred over a channel.
  const TargetPtr target = event.Target({"query", "channel"});
  if (!target) return fail(commands, "Target is not a channel or query");
  sendCut(commands, target->Name(), event.Text, cmd);
}

void handleMode(Event& event, Commands& commands) {
  event.PreventDefault();
  if (event.Text.empty()) return fail(commands, "Usage: /m <text...>");
  const auto channel = event.ChannelTarget();
  if (!channel) return fail(commands, "Target is not a channel");
  commands.SendQueued(Sprintf("MODE %s %s", channel->Name(), event.Text));
}

constexpr Command textCommand{"Usage: /text <text...>", false, false, Via::Queue};
constexpr Command msgCommand{"Usage: /msg <target> <text...>", true, true, Via::Direct};
constexpr Command meCommand{"Usage: /me <text...>", false, true, Via::Action};
constexpr Command describeCommand{"Usage: /describe <target> <text...>", true, true, Via::Action};

}  // namespace

void HandleInput(Event& event, Commands& commands) {
  if (event.Kind() != "input") return;
  const std::string& name = event.Name();
  if (name == "input.text") {
    handle(event, commands, textCommand);
  } else if (name == "input.msg") {
    handle(event, commands, msgCommand);
  } else if (name == "input.me" || name == "input.action") {
    handle(event, commands, meCommand);
  } else if (name == "input.describe") {
    handle(event, commands, describeCommand);
  } else if (name == "input.m") {
    handleMode(event, commands);
  }
}

void Input(Event& event, Client& client) {
  detail::ClientCommands commands(client);
  HandleInput(event, commands);
}

}  // namespace irc::handlers
