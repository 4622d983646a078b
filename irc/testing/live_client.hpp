#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "irc/client.hpp"
#include "irc/testing/event_recorder.hpp"
#include "irc/testing/test_server.hpp"

namespace irc::testing {

// For gtest tests against a real server: a client on the real clock that
// records every event it handles.
struct LiveClient {
  explicit LiveClient(Config cfg, Hooks hooks = {}) {
    client = New(ctx, std::move(cfg), std::move(hooks));
    client->AddHandler(rec.Handle());
  }
  ~LiveClient() {
    client->Destroy();
    // Until "client.destroy" has been handled, which the test may have taken
    // from the recorder already.
    client->Wait();
    ctx->Cancel();
  }
  LiveClient(const LiveClient&) = delete;
  LiveClient& operator=(const LiveClient&) = delete;

  // The next event of that name (after the last one Await or rec.Next
  // returned) that satisfies pred; null, with a failure that shows the last
  // events, on timeout.
  template <class Pred>
  requires std::predicate<Pred&, const Event&> std::shared_ptr<Event> Await(
      std::string_view name, Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = rec.Next(name, std::chrono::milliseconds(200));
      if (e && pred(*e)) return e;
    }
    ADD_FAILURE() << "no matching " << name << "; last events:" << LastEvents();
    return nullptr;
  }
  std::shared_ptr<Event> Await(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return Await(
        name, [](const Event&) { return true; }, timeout);
  }

  // Whether an event of that name satisfying pred was recorded at any time,
  // waiting up to timeout for it; does not move Await's place.
  template <class Pred>
  requires std::predicate<Pred&, const Event&> std::shared_ptr<Event> Seen(
      std::string_view name, Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (const auto& e : rec.All())
        if (e->Name() == name && pred(*e)) return e;
      if (std::chrono::steady_clock::now() >= deadline) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::shared_ptr<Event> Seen(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return Seen(
        name, [](const Event&) { return true; }, timeout);
  }

  std::size_t Count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : rec.All()) n += e->Name() == name;
    return n;
  }

  std::string LastEvents(std::size_t n = 40) const {
    auto names = rec.Names();
    std::string seen;
    for (std::size_t i = names.size() > n ? names.size() - n : 0; i < names.size(); ++i) seen += " " + names[i];
    return seen;
  }

  // The channel's members as prefixed nicks, in the user list's order.
  std::vector<std::string> Roster(std::string_view channel) const {
    std::vector<std::string> out;
    if (auto ch = client->Channel(channel))
      for (const auto& u : ch->UserList().Users()) out.push_back(u.PrefixedNick);
    return out;
  }

  std::string IDOf(std::string_view kind, std::string_view name) const {
    for (const auto& t : client->State().Targets)
      if (t.Kind == kind && t.Name == name) return t.ID;
    return "";
  }

  // Waits until the client knows its own host (from the WHO reply that
  // follows registration).
  bool KnowsHost(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (client->Host().empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  EventRecorder rec;  // outlives the client, whose threads call it
  ContextPtr ctx = Context::Background();
  std::shared_ptr<Client> client;
};

// Names a parameterised test by its server kind.
inline std::string KindName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace irc::testing

namespace irc::testing {

// A parameterised test over the kinds of server: each test starts its own.
class ServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  TestServer& StartServer(TestServerOptions opts = {}) {
    server = StartTestServer(GetParam(), std::move(opts));
    return *server;
  }
  std::unique_ptr<TestServer> server;
};

}  // namespace irc::testing

// Runs a suite of ServerTest on the kinds listed; DISABLED_ON runs nothing on
// its kinds until enabled with --gtest_also_run_disabled_tests (for faults
// that are known and not yet mended).
#define IRC_SERVERS(suite, ...) \
  INSTANTIATE_TEST_SUITE_P(Servers, suite, ::testing::Values(__VA_ARGS__), ::irc::testing::KindName)
#define IRC_DISABLED_ON(suite, ...) \
  INSTANTIATE_TEST_SUITE_P(DISABLED_Servers, suite, ::testing::Values(__VA_ARGS__), ::irc::testing::KindName)
