// A client's life on the engine: connecting (blocking and from a handler),
// the TLS handshake's deadline and its early ends, replacing a connection,
// Disconnect, Destroy and Wait, every public call from inside a handler, the
// client dropped by a handler, and the pipeline's order and back-pressure.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "irc/client.hpp"
#include "irc/testing/client_harness.hpp"
#include "irc/testing/flood_peer.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using testing::ClientHarness;
using testing::FloodPeer;
using testing::ScriptServer;
using testing::TestConfig;
using Clock = std::chrono::steady_clock;

// An address on loopback where nobody listens.
std::string RefusingAddress() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = a.local_endpoint().port();
  a.close();
  return "127.0.0.1:" + std::to_string(port);
}

// Whether f finishes within the bound; a call that deadlocks fails the test
// instead of hanging it (the thread is left behind).
bool Finishes(std::function<void()> f, std::chrono::milliseconds bound = 5s) {
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(f));
  auto fut = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  return fut.wait_for(bound) == std::future_status::ready;
}

// Runs functions inside a handler of a client: Run emits "test.run" to it and
// waits until the handler has called the function.
class InHandler {
 public:
  explicit InHandler(Client& host) : host(host) {
    host.AddHandler([this](Event& e, Client& c) {
      if (e.Name() != "test.run") return;
      std::function<void(Client&)> f;
      {
        std::lock_guard lk(mutex);
        f = std::move(next);
      }
      if (f) f(c);
    });
  }
  // False when the function did not return within 5 s.
  bool Run(std::function<void(Client&)> f) {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    {
      std::lock_guard lk(mutex);
      next = [f = std::move(f), done](Client& c) {
        f(c);
        done->set_value();
      };
    }
    host.EmitNonBlocking(NewEvent("test", "run"));
    return fut.wait_for(5s) == std::future_status::ready;
  }

 private:
  Client& host;
  std::mutex mutex;
  std::function<void(Client&)> next;
};

// Names of the events recorded from index `from` on.
std::vector<std::string> NamesFrom(const testing::EventRecorder& rec, std::size_t from) {
  auto names = rec.Names();
  return {names.begin() + std::min(from, names.size()), names.end()};
}

// ---------------------------------------------------------------------------
// Connecting.

TEST(Lifecycle, DialErrorsAreReturnedToAWaitingCallerAndComeAsAnEventInAHandler) {
  ClientHarness h;
  const std::string address = RefusingAddress();
  const std::string expected = "dial tcp " + address + ": Connection refused";
  EXPECT_EQ(h.client->Connect(address, false).Message(), expected);

  InHandler in(*h.client);
  Error inside = Error::New("not called");
  Clock::duration took{};
  ASSERT_TRUE(in.Run([&](Client& c) {
    const auto start = Clock::now();
    inside = c.Connect(address, false);
    took = Clock::now() - start;
  }));
  EXPECT_FALSE(inside) << "a handler's Connect does not wait for the dial";
  EXPECT_LT(took, 1s);
  auto ev = h.rec.Next("error.dial");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Kind(), "error");
  EXPECT_EQ(ev->Text, expected);
}

// A server that accepts TCP and never answers the TLS handshake, and the
// three ways such a handshake ends. The clock is fake: only the deadline
// moves it, so the other rows show that nothing waits for it.
struct StalledHandshake {
  const char* name;
  // Ends the handshake; returns what to expect of Connect given the address.
  std::function<std::string(ClientHarness&, std::chrono::nanoseconds timeout, const std::string& address)> end;
};

class Handshake : public ::testing::TestWithParam<StalledHandshake> {};

TEST_P(Handshake, EndsTheConnect) {
  constexpr auto timeout = 3s;
  Hooks hooks;
  hooks.tlsHandshakeTimeout = timeout;
  ClientHarness h(TestConfig(), hooks);
  const std::string address = h.server.Address();
  auto connect = std::async(std::launch::async, [&] { return h.client->Connect(address, true); });
  ASSERT_TRUE(h.server.Accept());
  // The deadline is armed once TCP is up: the tick and it wait on the clock.
  for (int i = 0; i < 2000 && h.clock->Sleepers() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(h.clock->Sleepers(), 2);
  EXPECT_EQ(connect.wait_for(100ms), std::future_status::timeout) << "the handshake never finishes";

  const auto start = Clock::now();
  const std::string expected = GetParam().end(h, timeout, address);
  ASSERT_EQ(connect.wait_for(2s), std::future_status::ready) << "Connect still waits";
  EXPECT_LT(Clock::now() - start, 1s);
  const Error err = connect.get();
  // The cancellation's wording may start with a capital.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (expected.empty())
    EXPECT_TRUE(err) << "Connect after Destroy fails";
  else
    EXPECT_EQ(lower(err.Message()), lower(expected));
  EXPECT_FALSE(h.client->Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, Handshake,
    ::testing::Values(StalledHandshake{"Deadline",
                                       [](ClientHarness& h, std::chrono::nanoseconds timeout,
                                          const std::string& address) {
                                         h.clock->Advance(std::chrono::duration_cast<Clock::duration>(timeout));
                                         return "tls handshake " + address + ": i/o timeout";
                                       }},
                      StalledHandshake{"Disconnect",
                                       [](ClientHarness& h, std::chrono::nanoseconds, const std::string& address) {
                                         // No connection is stored yet.
                                         EXPECT_EQ(h.client->Disconnect(), ErrNoConnection);
                                         return "dial tcp " + address + ": operation canceled";
                                       }},
                      StalledHandshake{"Destroy",
                                       [](ClientHarness& h, std::chrono::nanoseconds, const std::string&) {
                                         h.client->Destroy();
                                         EXPECT_TRUE(Finishes([&] { EXPECT_FALSE(h.client->Wait()); }, 1s));
                                         return std::string();
                                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// Connect on a live client, from another thread and from a handler in the
// middle of a read: the old connection ends first, in order, and none of its
// lines comes after the new "client.connecting".
struct Replacement {
  const char* name;
  bool fromHandler;
};

class Replace : public ::testing::TestWithParam<Replacement> {};

TEST_P(Replace, OldConnectionEndsBeforeTheNewOneAndSaysNothingMore) {
  ClientHarness h;
  ASSERT_TRUE(h.Register());
  InHandler in(*h.client);
  std::atomic<bool> replaced{false};
  std::promise<void> connectCalled;
  if (GetParam().fromHandler) {
    h.client->AddHandler([&](Event& e, Client& c) {
      if (e.Name() == "packet.privmsg" && e.Text == "old 100" && !replaced.exchange(true)) {
        EXPECT_FALSE(c.Connect(h.server.Address(), false));
        connectCalled.set_value();
      }
    });
  }
  const std::size_t mark = h.rec.Names().size();
  // Many lines in one write: those after "old 100" are read along with it.
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += ":peer!u@h PRIVMSG Test :old " + std::to_string(i) + "\r\n";
  h.server.Send(burst);
  if (!GetParam().fromHandler) {
    ASSERT_TRUE(h.rec.Next("packet.privmsg"));
    EXPECT_FALSE(h.client->Connect(h.server.Address(), false));
  } else {
    // Accepting closes the server's side of the old connection, which could
    // cut the burst before "old 100" has arrived: first the handler's Connect.
    ASSERT_EQ(connectCalled.get_future().wait_for(60s), std::future_status::ready);
  }
  ASSERT_TRUE(h.server.Accept());
  ASSERT_TRUE(h.rec.Next("client.connect"));
  EXPECT_TRUE(h.client->Connected());

  const auto all = h.rec.All();
  std::vector<std::string> life;
  bool afterConnecting = false;
  int oldAfter = 0;
  for (std::size_t i = mark; i < all.size(); ++i) {
    const auto& e = *all[i];
    if (e.Kind() == "client" || e.Name() == "error.read") life.push_back(e.Name());
    if (e.Name() == "error.read") {
      EXPECT_EQ(e.Text, "Read failed: EOF");
    }
    if (e.Name() == "client.connecting") afterConnecting = true;
    if (afterConnecting && e.Name() == "packet.privmsg") ++oldAfter;
  }
  EXPECT_EQ(life, (std::vector<std::string>{"error.read", "client.disconnect", "client.connecting", "client.connect"}));
  EXPECT_EQ(oldAfter, 0) << "the replaced connection delivered lines after the new one began";
  // The new connection works.
  ASSERT_TRUE(h.server.ExpectLine("USER test 8 * :..."));
  h.server.SendLine(":peer!u@h PRIVMSG Test :new");
  auto ev = h.rec.Next("packet.privmsg");
  while (ev && ev->Text != "new") ev = h.rec.Next("packet.privmsg");
  EXPECT_TRUE(ev);
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, Replace,
                         ::testing::Values(Replacement{"FromAnotherThread", false}, Replacement{"FromAHandler", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lifecycle, ConnectAfterTheEndIsRefused) {
  ClientHarness h;
  InHandler in(*h.client);
  Error fromDestroyHandler;
  h.client->AddHandler([&](Event& e, Client& c) {
    if (e.Name() == "client.destroy") fromDestroyHandler = c.Connect(h.server.Address(), false);
  });
  h.client->Destroy();
  // At once, before the wind-down has run, and after it.
  EXPECT_EQ(h.client->Connect(h.server.Address(), false), ErrDestroyed);
  EXPECT_FALSE(h.client->Wait());
  EXPECT_EQ(h.client->Connect(h.server.Address(), false), ErrDestroyed);
  EXPECT_EQ(ErrDestroyed.Message(), "irc: client destroyed");
  EXPECT_EQ(fromDestroyHandler, ErrDestroyed);
  EXPECT_FALSE(h.server.Accept(200ms)) << "no connection after the end";
}

// ---------------------------------------------------------------------------
// Ending a connection and the client.

// Fills the socket towards a server that has stopped reading, on a thread of
// its own, until a Send no longer returns; returns once that is so.
struct StuckWriter {
  explicit StuckWriter(Client& c) : client(c) {
    thread = std::thread([this] {
      const std::string line = "PRIVMSG x :" + std::string(60'000, 'x');
      for (int i = 0; i < 4000 && !client.Send(line); ++i) sent.fetch_add(1);
      finished = true;
    });
    // Stuck: nothing more leaves for a while.
    for (long last = -1; last != sent.load();) {
      last = sent.load();
      std::this_thread::sleep_for(300ms);
    }
  }
  ~StuckWriter() { thread.join(); }
  Client& client;
  std::atomic<long> sent{0};
  std::atomic<bool> finished{false};
  std::thread thread;
};

TEST(Lifecycle, DestroyReturnsPromptlyWhileAWriteIsStuck) {
  ClientHarness h;
  ASSERT_TRUE(h.Register());
  h.server.PauseReading(true);
  StuckWriter writer(*h.client);
  ASSERT_FALSE(writer.finished.load()) << "the writes never blocked";
  EXPECT_GT(writer.sent.load(), 10) << "megabytes went out first";
  const auto start = Clock::now();
  h.client->Destroy();
  EXPECT_TRUE(Finishes([&] { EXPECT_FALSE(h.client->Wait()); }, 1s));
  EXPECT_LT(Clock::now() - start, 1s);
  for (int i = 0; i < 100 && !writer.finished.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(writer.finished.load()) << "the stuck Send still waits";
}

// Our own Disconnect reads as the end of the stream, however it is called.
struct OwnEnd {
  const char* name;
  bool fromHandler;
  bool writeStuck;
};

class Disconnect : public ::testing::TestWithParam<OwnEnd> {};

TEST_P(Disconnect, ReadsAsEndOfStream) {
  ClientHarness h;
  ASSERT_TRUE(h.Register());
  InHandler in(*h.client);
  std::optional<StuckWriter> writer;
  if (GetParam().writeStuck) {
    h.server.PauseReading(true);
    writer.emplace(*h.client);
  }
  const std::size_t mark = h.rec.Names().size();
  Error err = Error::New("not called");
  if (GetParam().fromHandler)
    ASSERT_TRUE(in.Run([&](Client& c) { err = c.Disconnect(); }));
  else
    err = h.client->Disconnect();
  EXPECT_FALSE(err);
  auto ev = h.rec.Next("error.read");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Text, "Read failed: EOF");
  ASSERT_TRUE(h.rec.Next("client.disconnect"));
  EXPECT_FALSE(h.client->Connected());
  for (const auto& n : NamesFrom(h.rec, mark)) EXPECT_NE(n, "error.write") << "our own closing is no write failure";
  EXPECT_EQ(h.client->Disconnect(), ErrNoConnection);
  writer.reset();
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, Disconnect,
                         ::testing::Values(OwnEnd{"FromAnotherThread", false, false},
                                           OwnEnd{"FromAHandler", true, false},
                                           OwnEnd{"WhileAWriteIsStuck", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lifecycle, WaitBlocksUntilTheEndAndRefusesOnTheEngine) {
  ClientHarness h;
  auto waiting = std::async(std::launch::async, [&] { return h.client->Wait(); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);

  // A handler of this client, and one of another client on the same engine.
  ClientHarness other;
  InHandler own(*h.client), foreign(*other.client);
  Error ownErr, foreignErr;
  ASSERT_TRUE(own.Run([&](Client& c) { ownErr = c.Wait(); }));
  ASSERT_TRUE(foreign.Run([&](Client&) { foreignErr = h.client->Wait(); }));
  EXPECT_EQ(ownErr, ErrWouldBlock);
  EXPECT_EQ(foreignErr, ErrWouldBlock);

  h.client->Destroy();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(h.rec.Next("client.destroy"));
}

// ---------------------------------------------------------------------------
// Every public call from inside a handler: of the client itself (on its
// strand) and of another client on the same engine (on a pool thread, where
// nothing may wait either).

// A target of the embedder's that reads the client from inside Handle.
class Probe : public irc::Target {
 public:
  explicit Probe(std::string name) : name(std::move(name)) {}
  void Handle(Event& e, Client& c) override {
    // Every accessor, on the strand, with the client in the middle of routing.
    seen.push_back(e.Name() + " " + c.Nick());
    (void)c.State();
    (void)c.Connected();
    (void)c.Ready();
    (void)c.Target("query", name);
    (void)c.Channel("#c");
    (void)c.Query("nobody");
    (void)c.PrivmsgOverhead("#c", false);
    (void)c.CapEnabled("echo-message");
    handled.fetch_add(1);
  }
  std::string_view Kind() const override { return "query"; }
  std::string Name() const override { return name; }
  TargetState State() const override {
    TargetState s;
    s.Kind = "query";
    s.Name = name;
    return s;
  }
  std::vector<std::string> seen;  // written in Handle only
  std::atomic<int> handled{0};

 private:
  const std::string name;
};

struct PublicCall {
  const char* name;
  // Called in the handler with the client under test; checks its results
  // afterwards, outside.
  std::function<void(Client& c, ClientHarness& h)> call;
  std::function<void(ClientHarness& h)> after;
};

struct CallCase {
  PublicCall call;
  bool foreign;  // from a handler of another client on the engine
};

class FromHandler : public ::testing::TestWithParam<CallCase> {};

TEST_P(FromHandler, WorksWithoutDeadlock) {
  ClientHarness h;
  ASSERT_TRUE(h.Register());
  h.server.SendLine(":Test!test@h JOIN #c");
  h.server.SendLine(":irc.test 353 Test = #c :Test @peer");
  h.server.SendLine(":irc.test 366 Test #c :End");
  ASSERT_TRUE(h.rec.Next("packet.366"));
  ClientHarness other;
  InHandler in(GetParam().foreign ? *other.client : *h.client);
  const auto& pc = GetParam().call;
  ASSERT_TRUE(in.Run([&](Client&) { pc.call(*h.client, h); })) << pc.name << " deadlocked";
  if (pc.after) pc.after(h);
}

std::vector<PublicCall> PublicCalls() {
  static std::shared_ptr<Probe> probe;
  return {
      {"Nick", [](Client& c, ClientHarness&) { EXPECT_EQ(c.Nick(), "Test"); }, nullptr},
      {"State",
       [](Client& c, ClientHarness&) {
         auto s = c.State();
         EXPECT_EQ(s.Nick, "Test");
         EXPECT_TRUE(s.Connected);
       },
       nullptr},
      {"Channel", [](Client& c, ClientHarness&) { EXPECT_TRUE(c.Channel("#c")); }, nullptr},
      {"AddTargetAndRemoveTarget",
       [](Client& c, ClientHarness&) {
         probe = std::make_shared<Probe>("peer");
         auto [id, err] = c.AddTarget(probe);
         EXPECT_FALSE(err);
         EXPECT_FALSE(id.empty());
       },
       [](ClientHarness& h) {
         // The probe's Handle reads the client while another thread does too.
         std::atomic<bool> stop{false};
         std::jthread reader([&] {
           while (!stop.load()) {
             (void)h.client->State();
             (void)h.client->Target("query", "peer");
             (void)h.client->Nick();
           }
         });
         for (int i = 0; i < 200; ++i) h.server.SendLine(":peer!u@h PRIVMSG Test :to the probe");
         for (int i = 0; i < 500 && probe->handled.load() < 200; ++i) std::this_thread::sleep_for(10ms);
         stop = true;
         EXPECT_EQ(probe->handled.load(), 200);
         EXPECT_EQ(h.client->Target("query", "peer"), probe);
         InHandler in(*h.client);
         ASSERT_TRUE(in.Run([&](Client& c) { EXPECT_FALSE(c.RemoveTarget(probe).second); }));
         EXPECT_FALSE(h.client->Target("query", "peer"));
         probe.reset();
       }},
      {"RemoveTarget",
       [](Client& c, ClientHarness&) {
         auto [id, err] = c.RemoveTarget(c.Channel("#c"));
         EXPECT_FALSE(err);
       },
       [](ClientHarness& h) {
         EXPECT_TRUE(h.server.ExpectLine("PART #c"));
         EXPECT_FALSE(h.client->Channel("#c"));
       }},
      {"Send", [](Client& c, ClientHarness&) { EXPECT_FALSE(c.Send("PRIVMSG peer :sent")); },
       [](ClientHarness& h) { EXPECT_TRUE(h.server.ExpectLine("PRIVMSG peer :sent")); }},
      {"SendQueued", [](Client& c, ClientHarness&) { c.SendQueued("PRIVMSG peer :queued"); },
       [](ClientHarness& h) { EXPECT_TRUE(h.server.ExpectLine("PRIVMSG peer :queued")); }},
      {"Emit", [](Client& c, ClientHarness&) { c.Emit(NewEvent("test", "emitted")); },
       [](ClientHarness& h) { EXPECT_TRUE(h.rec.Next("test.emitted")); }},
      {"EmitInput", [](Client& c, ClientHarness&) { c.EmitInput("/whois peer", nullptr); },
       [](ClientHarness& h) { EXPECT_TRUE(h.server.ExpectLine("WHOIS peer")); }},
      {"Connect", [](Client& c, ClientHarness& h) { EXPECT_FALSE(c.Connect(h.server.Address(), false)); },
       [](ClientHarness& h) {
         EXPECT_TRUE(h.rec.Next("client.disconnect"));
         EXPECT_TRUE(h.server.Accept());
         EXPECT_TRUE(h.rec.Next("client.connect"));
       }},
      {"Disconnect", [](Client& c, ClientHarness&) { EXPECT_FALSE(c.Disconnect()); },
       [](ClientHarness& h) { EXPECT_TRUE(h.rec.Next("client.disconnect")); }},
      {"Quit", [](Client& c, ClientHarness&) { EXPECT_FALSE(c.Quit("bye")); },
       [](ClientHarness& h) { EXPECT_TRUE(h.server.ExpectLine("QUIT :bye")); }},
      {"Destroy", [](Client& c, ClientHarness&) { c.Destroy(); },
       [](ClientHarness& h) { EXPECT_TRUE(h.rec.Next("client.destroy")); }},
      {"AddHandler",
       [](Client& c, ClientHarness&) {
         c.AddHandler([](Event& e, Client& cl) {
           if (e.Name() == "test.later") cl.SendQueued("PRIVMSG peer :added");
         });
       },
       [](ClientHarness& h) {
         h.client->Emit(NewEvent("test", "later"));
         EXPECT_TRUE(h.server.ExpectLine("PRIVMSG peer :added"));
       }},
      {"Wait", [](Client& c, ClientHarness&) { EXPECT_EQ(c.Wait(), ErrWouldBlock); }, nullptr},
  };
}

std::vector<CallCase> CallCases() {
  std::vector<CallCase> out;
  for (const auto& pc : PublicCalls()) {
    out.push_back({pc, false});
    out.push_back({pc, true});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, FromHandler, ::testing::ValuesIn(CallCases()), [](const auto& info) {
  return std::string(info.param.call.name) + (info.param.foreign ? "_FromAnotherClient" : "_FromItsOwn");
});

// ---------------------------------------------------------------------------
// The client dropped by a handler: the last reference released inside a
// handler of its own, with a second handler after it, or inside a handler of
// another client on the same engine. Handlers see "client.destroy" once and
// nothing after it, and nobody is called with a client that is gone.

struct Drop {
  const char* name;
  bool foreign;
};

class Dropped : public ::testing::TestWithParam<Drop> {};

TEST_P(Dropped, ByAHandlerEndsCleanly) {
  auto engine = Engine::New(1);
  auto root = Context::Background();
  ScriptServer server;
  auto client = New(engine, root, TestConfig());
  auto other = New(engine, root, TestConfig());
  std::mutex mutex;
  std::vector<std::string> first, second;
  std::atomic<bool> ended{false};
  std::atomic<bool> dropped{false};  // the test reads this, never the pointer a handler moves
  auto dropIt = [&](std::shared_ptr<Client>& ref) {
    auto gone = std::move(ref);
    gone.reset();
    dropped = true;
  };
  client->AddHandler([&](Event& e, Client&) {
    {
      std::lock_guard lk(mutex);
      first.push_back(e.Name());
    }
    if (!GetParam().foreign && e.Name() == "test.drop") dropIt(client);
  });
  client->AddHandler([&](Event& e, Client& c) {
    std::lock_guard lk(mutex);
    second.push_back(e.Name() + " " + c.ID().substr(0, 0));  // touches the client it is given
    if (e.Name() == "client.destroy") ended = true;
  });
  other->AddHandler([&](Event& e, Client&) {
    if (GetParam().foreign && e.Name() == "test.drop") dropIt(client);
  });
  ASSERT_FALSE(client->Connect(server.Address(), false));
  ASSERT_TRUE(server.Accept());
  (GetParam().foreign ? other : client)->EmitNonBlocking(NewEvent("test", "drop"));
  for (int i = 0; i < 500 && !(ended.load() || (GetParam().foreign && dropped.load())); ++i)
    std::this_thread::sleep_for(10ms);
  // Let anything still queued for the dropped client run.
  std::this_thread::sleep_for(100ms);
  other->Destroy();
  EXPECT_FALSE(other->Wait());
  std::lock_guard lk(mutex);
  for (auto* names : {&first, &second}) {
    const auto destroy = std::find_if(names->begin(), names->end(),
                                      [](const std::string& n) { return n.starts_with("client.destroy"); });
    if (destroy == names->end()) continue;  // a foreign drop may end without the handlers
    EXPECT_EQ(destroy + 1, names->end()) << "events after client.destroy: " << *names->rbegin();
  }
  EXPECT_FALSE(server.Silent(2s)) << "the connection was closed";
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, Dropped,
                         ::testing::Values(Drop{"InItsOwnHandler", false}, Drop{"InAnotherClientsHandler", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two clients on a two-thread engine, each holding the only reference to the
// other, whose handlers drop those references at the same moment: neither may
// wait for the other's handler to end, which waits for it in turn.
TEST(Lifecycle, TwoClientsDroppingEachOtherAtOnceBothGoOn) {
  auto engine = Engine::New(2);
  struct Meeting {
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;   // the two handlers and the test
    int returned = 0;  // handlers whose drop returned
    std::shared_ptr<Client> held[2];
  };
  auto meeting = std::make_shared<Meeting>();
  std::shared_ptr<Client> clients[2] = {New(engine, Context::Background(), TestConfig()),
                                        New(engine, Context::Background(), TestConfig())};
  for (int i : {0, 1}) {
    meeting->held[i] = clients[1 - i];
    clients[i]->AddHandler([meeting, i](Event& e, Client&) {
      if (e.Name() != "test.drop") return;
      std::unique_lock lk(meeting->mutex);
      std::shared_ptr<Client> other = std::move(meeting->held[i]);
      ++meeting->arrived;
      meeting->cv.notify_all();
      meeting->cv.wait_for(lk, 5s, [&] { return meeting->arrived == 3; });
      lk.unlock();
      other.reset();  // the last reference to the other client
      lk.lock();
      ++meeting->returned;
      meeting->cv.notify_all();
    });
  }
  for (auto& c : clients) c->EmitNonBlocking(NewEvent("test", "drop"));
  for (auto& c : clients) c.reset();
  std::unique_lock lk(meeting->mutex);
  ++meeting->arrived;
  meeting->cv.notify_all();
  if (!meeting->cv.wait_for(lk, 20s, [&] { return meeting->returned == 2; })) {
    // The engine's threads would never be joined: end here rather than hang.
    std::fputs("FAILED: the handlers dropping each other's client did not return\n", stderr);
    std::_Exit(EXIT_FAILURE);
  }
}

// ---------------------------------------------------------------------------
// The pipeline: order, back-pressure and the end under a flood.

TEST(Lifecycle, EventsComeInOrder) {
  ClientHarness h;
  ASSERT_TRUE(h.Register());
  std::atomic<int> next{0};
  std::atomic<bool> outOfOrder{false};
  h.client->AddHandler([&](Event& e, Client& c) {
    if (e.Name() == "packet.privmsg") {
      if (std::stoi(e.Text) != next.load()) outOfOrder = true;
      ++next;
      // Events emitted by a handler come after the line in hand.
      if (next % 100 == 0) c.EmitNonBlocking(NewEvent("test", "emitted"));
    }
  });
  std::string burst;
  for (int i = 0; i < 20'000; ++i) burst += ":peer!u@h PRIVMSG Test :" + std::to_string(i) + "\r\n";
  h.server.Send(burst);
  for (int i = 0; i < 1000 && next.load() < 20'000; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(next.load(), 20'000);
  EXPECT_FALSE(outOfOrder.load());
}

// A handler that is slow while the server floods: reading stops, TCP holds
// the flood, and the lines read but not yet handled stay within
// Hooks::maxPendingEvents and one read's worth.
TEST(Lifecycle, AFloodIsHeldByTcpWhileAHandlerIsSlow) {
  Hooks hooks;
  hooks.maxPendingEvents = 16;
  auto engine = Engine::New(1);
  hooks.engine = engine;
  FloodPeer flood;
  auto client = New(Context::Background(), TestConfig(), hooks);
  const std::int64_t lineLength = static_cast<std::int64_t>(FloodPeer::LineLength());
  std::int64_t worst = 0;  // handler-only state
  int unmeasured = 0;      // handler-only state
  std::atomic<int> slowEvents{0};
  std::atomic<bool> done{false};
  client->AddHandler([&](Event& e, Client&) {
    if (e.Name() != "packet.privmsg") return;
    const auto seq = FloodPeer::Sequence(e.Text);
    if (!seq || done.load()) return;
    std::this_thread::sleep_for(200us);
    if (slowEvents.fetch_add(1) % 50 == 0) {
      // Every flood byte the client read from its socket is in its memory or
      // handled. The count comes from the client's own socket: the server's
      // side cannot tell bytes in flight from bytes the client holds.
      const auto bytes = flood.ClientBytesRead();
      if (!bytes) {
        ++unmeasured;
        return;
      }
      const auto read = std::int64_t(*bytes) - std::int64_t(flood.PreambleBytes());
      const auto handled = std::int64_t(*seq + 1) * lineLength;
      const auto inClient = read - handled;
      worst = std::max(worst, inClient / lineLength);
    }
    if (slowEvents.load() >= 4000) done = true;
  });
  std::thread dial([&] { EXPECT_FALSE(client->Connect(flood.Address(), false)); });
  ASSERT_TRUE(flood.Start());
  dial.join();
  for (int i = 0; i < 3000 && !done.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done.load());
  const auto written = flood.FloodBytes();
  client->Destroy();
  EXPECT_FALSE(client->Wait());
  const std::int64_t bound = std::int64_t(hooks.maxPendingEvents) + (64 * 1024) / lineLength + 2;
  std::printf("events in the client's memory under a slow handler: at most %lld (bound %lld); %.1f MB written\n",
              static_cast<long long>(worst), static_cast<long long>(bound), double(written) / 1e6);
  EXPECT_LE(worst, bound);
  EXPECT_EQ(unmeasured, 0) << "the client's socket was not found";
  // Unbounded reading would have taken the whole flood at full speed.
  EXPECT_LT(written, 4000u * FloodPeer::LineLength() + (64u << 20));
  client.reset();
}

TEST(Lifecycle, DestroyUnderAFloodIsTheLastEventSeen) {
  auto engine = Engine::New(2);
  FloodPeer flood;
  Hooks hooks;
  hooks.engine = engine;
  auto client = New(Context::Background(), TestConfig(), hooks);
  std::vector<std::string> names;  // handler-only until Wait returns
  std::atomic<int> lines{0};
  client->AddHandler([&](Event& e, Client&) {
    if (names.empty() || names.back() != e.Name()) names.push_back(e.Name());
    if (e.Name() == "packet.privmsg") lines.fetch_add(1);
  });
  std::thread dial([&] { EXPECT_FALSE(client->Connect(flood.Address(), false)); });
  ASSERT_TRUE(flood.Start());
  dial.join();
  for (int i = 0; i < 500 && lines.load() < 50'000; ++i) std::this_thread::sleep_for(10ms);
  // Twice, and with an emit racing it.
  std::thread emitter([&] {
    for (int i = 0; i < 1000; ++i) client->EmitNonBlocking(NewEvent("test", "racing"));
  });
  client->Destroy();
  client->Destroy();
  emitter.join();
  EXPECT_FALSE(client->Wait());
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "client.destroy");
  EXPECT_EQ(std::count(names.begin(), names.end(), "client.destroy"), 1);
  client.reset();
}

}  // namespace
}  // namespace irc
