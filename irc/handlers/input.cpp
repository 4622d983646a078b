#include "irc/handlers/input.hpp"

#include <string>
#include <string_view>

#include "irc/client.hpp"
#include "irc/event.hpp"
#include "irc/ircutil/ircutil.hpp"

namespace irc::handlers {

namespace {

enum class Via { Queue, Direct, Action };

struct Command {
  std::string_view usage;
  bool targetInText;  // "<target> <text...>" rather than the current target
  bool action;        // counts the CTCP wrapping in the overhead
  Via via;
};

void fail(Client& client, std::string_view message) {
  client.EmitNonBlocking(NewErrorEvent("input", std::string(message)));
}

// Sends text to targetName, cut to fit the line once the server relays it.
void sendCut(Client& client, const std::string& targetName, std::string_view text, const Command& cmd) {
  const int overhead = client.PrivmsgOverhead(targetName, cmd.action);
  // With no room left every line would be cut off by the server.
  if (overhead >= ircutil::LineBudget) {
    fail(client, "Target name too long");
    return;
  }
  for (const std::string& piece : ircutil::CutMessage(text, overhead)) {
    switch (cmd.via) {
      case Via::Queue:
        client.SendQueuedf("PRIVMSG %s :%s", targetName, piece);
        break;
      case Via::Direct:
        // A refused line is reported here, as the send queue reports its own;
        // a failed write comes as "error.write", and without a connection
        // nothing is said.
        if (const Error err = client.Sendf("PRIVMSG %s :%s", targetName, piece); err && err != ErrNoConnection)
          client.EmitNonBlocking(NewErrorEvent("send", err.Message()));
        break;
      case Via::Action:
        client.SendCTCP("ACTION", targetName, false, piece);
        // Without echo-message the server will not show us our own action.
        if (!client.CapEnabled("echo-message")) {
          Event echo = NewEvent("echo", "action");
          echo.Time = Timestamp::Now();
          echo.Nick = client.Nick();
          echo.User = client.User();
          echo.Host = client.Host();
          echo.Args = {targetName};
          echo.Text = piece;
          client.EmitNonBlocking(std::move(echo));
        }
        break;
    }
  }
}

void handle(Event& event, Client& client, const Command& cmd) {
  event.PreventDefault();
  if (cmd.targetInText) {
    const auto [targetName, text] = ircutil::ParseArgAndText(event.Text);
    if (targetName.empty() || text.empty()) return fail(client, cmd.usage);
    sendCut(client, std::string(targetName), text, cmd);
    return;
  }
  if (event.Text.empty()) return fail(client, cmd.usage);
  // A query is preferred over a channel.
  const TargetPtr target = event.Target({"query", "channel"});
  if (!target) return fail(client, "Target is not a channel or query");
  sendCut(client, target->Name(), event.Text, cmd);
}

void handleMode(Event& event, Client& client) {
  event.PreventDefault();
  if (event.Text.empty()) return fail(client, "Usage: /m <text...>");
  const auto channel = event.ChannelTarget();
  if (!channel) return fail(client, "Target is not a channel");
  client.SendQueuedf("MODE %s %s", channel->Name(), event.Text);
}

constexpr Command textCommand{"Usage: /text <text...>", false, false, Via::Queue};
constexpr Command msgCommand{"Usage: /msg <target> <text...>", true, true, Via::Direct};
constexpr Command meCommand{"Usage: /me <text...>", false, true, Via::Action};
constexpr Command describeCommand{"Usage: /describe <target> <text...>", true, true, Via::Action};

}  // namespace

void Input(Event& event, Client& client) {
  if (event.Kind() != "input") return;
  const std::string& name = event.Name();
  if (name == "input.text") {
    handle(event, client, textCommand);
  } else if (name == "input.msg") {
    handle(event, client, msgCommand);
  } else if (name == "input.me" || name == "input.action") {
    handle(event, client, meCommand);
  } else if (name == "input.describe") {
    handle(event, client, describeCommand);
  } else if (name == "input.m") {
    handleMode(event, client);
  }
}

}  // namespace irc::handlers
