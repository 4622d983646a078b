// Registration driven directly with the server's lines and the time, what
// it hands the connection recorded by a sink: no socket, no clock.
#include "irc/protocol/registrar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace irc::detail {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point() + 1000s;

struct Recorder : SessionSink {
  std::vector<std::string> out;
  void QueueLine(std::string line, std::function<void()>) override { out.push_back("queue " + line); }
  void EmitEvent(Event event) override { out.push_back("event " + event.Name()); }
  void Redial(std::string address, bool, std::function<void()>) override { out.push_back("redial " + address); }
  void SendNow(std::string_view line) override { out.push_back(std::string(line)); }
  void Quit(std::string line) override { out.push_back("quit " + line); }
  void Arm(Deadline which, std::optional<Clock::time_point> at) override {
    const std::string name = which == Deadline::Registration ? "registration" : "other";
    out.push_back(at ? "arm " + name + " +" + std::to_string((*at - t0) / 1s) + "s" : "cancel " + name);
  }
};

Event line(std::string verb, std::vector<std::string> args) {
  Event e = NewEvent("packet", std::move(verb));
  e.Args = std::move(args);
  return e;
}

TEST(Registrar, IntroducesUs) {
  struct Case {
    const char* name;
    Config config;
    std::chrono::milliseconds limit;
    std::string current;
    std::vector<std::string> want;
  } cases[] = {
      {"plain",
       {.Nick = "me", .User = "u", .RealName = "Real Name"},
       60s,
       "",
       {"arm registration +60s", "CAP LS 302", "NICK me", "USER u 8 * :Real Name"}},
      {"a reconnection keeps the server's nick; no deadline",
       {.Nick = "me", .User = "u", .RealName = "r"},
       0ms,
       "me_",
       {"CAP LS 302", "NICK me_", "USER u 8 * :r"}},
      {"password and gateway",
       {.Nick = "me",
        .User = "u",
        .RealName = "r",
        .Password = "pw",
        .WebIRCPassword = "gw",
        .WebIRCGateway = "gate",
        .WebIRCHost = "host.example",
        .WebIRCIP = "192.0.2.1"},
       60s,
       "",
       {"arm registration +60s", "WEBIRC gw gate host.example 192.0.2.1", "CAP LS 302", "PASS :pw", "NICK me",
        "USER u 8 * :r"}},
  };
  for (const auto& c : cases) {
    Registrar r;
    r.Configure(c.config, c.limit);
    Recorder sink;
    r.Begin(t0, sink);
    r.Introduce(c.current, sink);
    EXPECT_EQ(sink.out, c.want) << c.name;
    EXPECT_FALSE(r.Welcomed()) << c.name;
  }
}

TEST(Registrar, RefusedNicksThenTheWelcome) {
  Config config{.Nick = "me", .Alternatives = {"me_"}, .User = "u", .RealName = "r"};
  Registrar r;
  r.Configure(config, 60s);
  Recorder sink;
  r.Begin(t0, sink);
  r.Introduce("", sink);
  sink.out.clear();
  const auto random = [] { return std::uint64_t(12345); };
  r.NickRefused(line("433", {"*", "me", "Nickname is already in use"}), random, sink);
  r.NickRefused(line("433", {"*", "me_", "Nickname is already in use"}), random, sink);
  r.NickRefused(line("431", {"*"}), random, sink);  // names no nick: nothing
  EXPECT_EQ(sink.out, (std::vector<std::string>{"NICK me_", "NICK me12345"}));
  sink.out.clear();
  EXPECT_FALSE(r.Welcome(line("001", {}), sink));  // names no nick
  EXPECT_TRUE(r.Welcome(line("001", {"me12345", "Welcome"}), sink));
  EXPECT_TRUE(r.Welcomed());
  // Once welcomed, the server keeps our nick.
  r.NickRefused(line("433", {"me12345", "other", "Nickname is already in use"}), random, sink);
  EXPECT_EQ(sink.out, std::vector<std::string>{"cancel registration"});
  // A new connection starts over.
  r.Begin(t0, sink);
  EXPECT_FALSE(r.Welcomed());
}

}  // namespace
}  // namespace irc::detail
