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
    // Until "client.destroy" has been handled; the test may have taken that
    // event from the recorder already, so it is not waited for there.
    client->Wait();
    ctx->Cancel();
  }
  ClientHarness(const ClientHarness&) = delete;
  ClientHarness& operator=(const ClientHarness&) = delete;

  // Sends one server line and waits for the event of that name that it makes.
  std::shared_ptr<Event> Line(const std::string& raw, std::string_view name) {
    return SendAndAwait(server, rec, raw, name);
  }

  // The server's answer to the registration of a connection accepted already
  // (ScriptServer::Register: 001 as nick, 005 with isupport, 422), then the
  // client's readiness. With readWho the client's lines are read up to its WHO
  // of itself, its answer to 001, so that the next line read comes after it.
  bool Welcome(std::string_view nick = "Test", std::string_view isupport = DefaultISupport, bool readWho = false) {
    if (!server.Register(nick, isupport)) return false;
    if (!rec.Next("hook.ready")) return false;
    return !readWho || server.ExpectLine("WHO " + std::string(nick));
  }
  // Connects, registers and reads the client's lines up to its WHO.
  bool Register(std::string_view nick = "Test", std::string_view isupport = DefaultISupport) {
    return !client->Connect(server.Address(), false) && server.Accept() && Welcome(nick, isupport, true);
  }
  // The lines the client has written so far and the test has not read: a
  // marker sent through the client now comes after all of them, so nothing
  // waits for a silence.
  std::vector<std::string> LinesSoFar() {
    const std::string mark = "PING :harness-mark-" + std::to_string(++marks);
    EXPECT_FALSE(client->Send(mark));
    std::vector<std::string> out;
    while (auto line = server.ReadLine()) {
      if (*line == mark) return out;
      out.push_back(*line);
    }
    ADD_FAILURE() << "the client's lines did not reach " << mark;
    return out;
  }
  // The lines the client has sent, in answer to everything the server sent
  // before this call, that the test has not read: the client handles lines
  // in order, so a PING the server sends now is answered after all of them
  // and nothing waits for a silence.
  std::vector<std::string> Answers() {
    const std::string token = "harness-" + std::to_string(++marks);
    server.SendLine("PING :" + token);
    std::vector<std::string> out;
    while (auto line = server.ReadLine()) {
      if (*line == "PONG :" + token) return out;
      out.push_back(*line);
    }
    ADD_FAILURE() << "no answer to the PING " << token;
    return out;
  }

  // Whether the client has handled an event of that name since the last one
  // rec.Next returned, up to now, leaving rec's place as it is. A mark emitted
  // now comes after the client's reactions to everything before it, the calls
  // of timers the fake clock has run included, so nothing waits for a silence.
  bool SawSoFar(std::string_view name) {
    const std::string mark = "mark" + std::to_string(++marks);
    client->Emit(NewEvent("test", mark));
    EXPECT_TRUE(rec.Await("test." + mark)) << "the client did not handle its mark";
    for (const auto& n : rec.Unread())
      if (n == name) return true;
    return false;
  }
  static constexpr std::string_view DefaultISupport = "CHANTYPES=# PREFIX=(ov)@+ CHANMODES=beI,k,l,imnpst";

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
  int marks = 0;
};

}  // namespace irc::testing
