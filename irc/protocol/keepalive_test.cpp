// Keep-alive and the pending rejoin driven directly with times and lines,
// what they hand the connection recorded by a sink: no socket, no clock.
#include "irc/protocol/keepalive.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace irc::detail {
namespace {

using namespace std::chrono_literals;

// The fixed "now" of these tests. The recorder prints deadlines relative to it, so the expected
// strings don't depend on a real clock.
const Clock::time_point t0 = Clock::time_point() + 1000s;

// Turns each call on the sink into one string, in call order, so comparing a single vector checks
// both what was asked for and its sequence. Callbacks and Redial's flag are dropped.
struct Recorder : SessionSink {
  std::vector<std::string> out;
  void QueueLine(std::string line, std::function<void()>) override { out.push_back("queue " + line); }
  void EmitEvent(Event event) override { out.push_back("event " + event.Name()); }
  void Redial(std::string address, bool, std::function<void()>) override { out.push_back("redial " + address); }
  void SendNow(std::string_view line) override { out.push_back("send " + std::string(line)); }
  void Quit(std::string line) override { out.push_back("quit " + line); }
  void Arm(Deadline which, std::optional<Clock::time_point> at) override {
    const std::string name = which == Deadline::Ping ? "ping" : "other";
    // An absent time is a cancel. The clock's maximum is printed as "never" instead of a huge
    // number, and t0 + 60s comes out as "+60000ms".
    if (!at)
      out.push_back("cancel " + name);
    else if (*at == Clock::time_point::max())
      out.push_back("arm " + name + " never");
    else
      out.push_back("arm " + name + " +" + std::to_string((*at - t0) / 1ms) + "ms");
  }
};

// The bound is strict: silence of exactly 120s sends nothing, one nanosecond more sends the probe.
// The deadline must be recorded before the PING, and a zero limit arms none.
TEST(KeepAlive, ProbesOnlyASilentConnection) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    Clock::duration silent;  // since the last line sent
    std::vector<std::string> want;
  } cases[] = {
      {"just sent", 60s, 0s, {}},
      {"silence of exactly the bound", 60s, KeepAlive::Silence, {}},
      {"beyond it: deadline, then the probe",
       60s,
       KeepAlive::Silence + 1ns,
       {"arm ping +60000ms", "send PING :1a2b3c"}},
      {"long silent", 1500ms, 1h, {"arm ping +1500ms", "send PING :1a2b3c"}},
      {"no deadline configured", 0ms, 1h, {"send PING :1a2b3c"}},
      {"a deadline beyond the end of time",
       std::chrono::milliseconds::max(),
       1h,
       {"arm ping never", "send PING :1a2b3c"}},
  };
  for (const auto& c : cases) {
    KeepAlive k;
    k.Configure(c.limit);
    Recorder sink;
    // Tick draws three numbers and prints them in hex without padding, so 1a, 2b and 3c join to
    // "1a2b3c". A fourth draw would read past the array.
    std::uint64_t next[] = {0x1a, 0x2b, 0x3c}, *n = next;
    k.Tick(
        t0, t0 - c.silent, [&] { return *n++; }, sink);
    EXPECT_EQ(sink.out, c.want) << c.name;
  }
}

TEST(KeepAlive, PongEchoesThePing) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    std::string want;
  } cases[] = {
      {{}, "irc.example.net", "send PONG :irc.example.net"},
      {{"abc"}, "", "send PONG abc"},
      {{"a", "b"}, "c d", "send PONG a b :c d"},
      {{}, "", "send PONG"},
  };
  for (const auto& c : cases) {
    // Built by hand because Ping reads just Args and Text. With both empty the answer is a bare
    // PONG, without a trailing colon.
    Event ping = NewEvent("packet", "ping");
    ping.Args = c.args;
    ping.Text = c.text;
    Recorder sink;
    KeepAlive::Ping(ping, sink);
    EXPECT_EQ(sink.out, std::vector<std::string>{c.want}) << c.want;
  }
}

TEST(PendingRejoin, ARefusalCountsOnceAndOnlyWhileTheJoinIsAwaited) {
  PendingRejoin r;
  r.Add("#a");
  r.Add("#b");
  r.Add("#c");
  r.Joined("#a");
  EXPECT_FALSE(r.Refused("#a"));  // joined already
  EXPECT_TRUE(r.Refused("#b"));
  EXPECT_FALSE(r.Refused("#b"));  // once
  EXPECT_FALSE(r.Refused("#other"));
  // #c is still awaited here, so the refusal below fails because of Clear alone.
  r.Clear();
  EXPECT_FALSE(r.Refused("#c"));
}

}  // namespace
}  // namespace irc::detail
