#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "irc/error.hpp"
#include "irc/event.hpp"
#include "irc/handlers/commands.hpp"
#include "irc/ircutil/ircutil.hpp"
#include "irc/status.hpp"
#include "irc/target.hpp"
#include "irc/wire/event_access.hpp"

namespace irc {

// Lets tests attach targets to an event without a client.
struct EventTestAccess {
  static void Attach(Event& e, TargetPtr t, std::string_view id) {
    detail::EventAccess::AddTarget(e, std::move(t), id);
  }
};

}  // namespace irc

namespace irc::testing {

// Commands that only record what a handler asks for: the lines it sends and
// queues, its CTCP messages and the events it emits, each in order. The own
// identity, the enabled capabilities and what Send returns are set by the
// test.
class FakeCommands final : public handlers::Commands {
 public:
  struct Ctcp {
    std::string Verb;
    std::string Target;
    bool Reply = false;
    std::string Text;

    friend bool operator==(const Ctcp&, const Ctcp&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Ctcp& c) {
      return os << (c.Reply ? "reply " : "request ") << c.Verb << " to " << c.Target << ": " << c.Text;
    }
  };

  Error Send(std::string_view line) override {
    Sent.emplace_back(line);
    return SendResult ? SendResult(line) : Error{};
  }
  void SendQueued(std::string line) override { Queued.push_back(std::move(line)); }
  void SendCTCP(std::string_view verb, std::string_view targetName, bool reply, std::string_view text) override {
    Ctcps.push_back({std::string(verb), std::string(targetName), reply, std::string(text)});
  }
  void EmitNonBlocking(Event event) override { Emitted.push_back(std::move(event)); }

  // As a client works it out: an estimate until the own user and host are
  // known, then the exact relay of the own prefix.
  int PrivmsgOverhead(std::string_view targetName, bool action) const override {
    if (OwnUser.empty() || OwnHost.empty()) return 200;
    return ircutil::MessageOverhead(OwnNick, OwnUser, OwnHost, targetName, action);
  }
  bool CapEnabled(std::string_view name) const override { return Caps.contains(name); }
  std::string Nick() const override { return OwnNick; }
  std::string User() const override { return OwnUser; }
  std::string Host() const override { return OwnHost; }

  // Forgets what was recorded, keeping identity, capabilities and SendResult.
  void ClearRecorded() {
    Sent.clear();
    Queued.clear();
    Ctcps.clear();
    Emitted.clear();
  }

  // The texts of the emitted events named name, in order.
  std::vector<std::string> EmittedTexts(std::string_view name) const {
    std::vector<std::string> texts;
    for (const Event& e : Emitted)
      if (e.Name() == name) texts.push_back(e.Text);
    return texts;
  }

  std::string OwnNick = "Test";
  std::string OwnUser;
  std::string OwnHost;
  std::set<std::string, std::less<>> Caps;
  // What Send returns for a line; null: every line is written.
  std::function<Error(std::string_view line)> SendResult;

  std::vector<std::string> Sent;  // every line given to Send, refused or not
  std::vector<std::string> Queued;
  std::vector<Ctcp> Ctcps;
  std::vector<Event> Emitted;
};

// The input event a client emits for a typed line addressed to target (null:
// a status target, as a client attaches its own).
inline Event TypedInput(std::string_view line, TargetPtr target = nullptr) {
  Event event = ParseInput(line);
  EventTestAccess::Attach(event, target ? std::move(target) : std::make_shared<Status>(), "");
  return event;
}

}  // namespace irc::testing
