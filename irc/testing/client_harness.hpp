#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "irc/client.hpp"
#include "irc/testing/event_recorder.hpp"
#include "irc/testing/fake_clock.hpp"
#include "irc/testing/script_server.hpp"

namespace irc::testing {

// The configuration protocol tests register with: NICK Test, USER test 8 * :...
inline Config TestConfig() {
  Config c;
  c.Nick = "Test";
  c.User = "test";
  c.RealName = "...";
  return c;
}

// Sends one server line and waits for the event of that name that it makes.
inline std::shared_ptr<Event> SendAndAwait(ScriptServer& server, EventRecorder& rec, const std::string& raw,
                                           std::string_view name) {
  server.SendLine(raw);
  auto e = rec.Next(name);
  EXPECT_TRUE(e) << "no " << name << " for " << raw;
  return e;
}

// The "kind:name" of every target attached to an event, in order.
inline std::vector<std::string> AttachedTargets(const Event& e) {
  std::vector<std::string> out;
  for (const auto& t : e.Targets()) out.push_back(std::string(t->Kind()) + ":" + t->Name());
  return out;
}

// For gtest tests only. A client on a fake clock that records every event it handles, and the
// scripted server it connects to.
struct ClientHarness {
  explicit ClientHarness(Config cfg = TestConfig(), Hooks hooks = {}) {
    hooks.clock = clock;
    client = New(ctx, std::move(cfg), std::move(hooks));
    client->AddHandler(rec.Handle());
  }
  ~ClientHarness() {
    client->Destroy();
    rec.Next("client.destroy");
    ctx->Cancel();
  }
  ClientHarness(const ClientHarness&) = delete;
  ClientHarness& operator=(const ClientHarness&) = delete;

  // Sends one server line and waits for the event of that name that it makes.
  std::shared_ptr<Event> Line(const std::string& raw, std::string_view name) {
    return SendAndAwait(server, rec, raw, name);
  }

  // Connects and returns the first n lines the client sends.
  std::vector<std::string> Connect(std::size_t n = 3) {
    EXPECT_FALSE(client->Connect(server.Address(), false));
    EXPECT_TRUE(server.Accept());
    return server.ReadLines(n);
  }

  ScriptServer server;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  EventRecorder rec;  // outlives the client, whose threads call it
  ContextPtr ctx = Context::Background();
  std::shared_ptr<Client> client;
};

}  // namespace irc::testing
