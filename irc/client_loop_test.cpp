// The event loop, handler dispatch, the default action of input events and
// the send queue's rate, with time driven through a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "irc/client.hpp"
#include "irc/testing/event_recorder.hpp"
#include "irc/testing/fake_clock.hpp"
#include "irc/testing/script_server.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::FakeClock;
using testing::ScriptServer;

class Loop : public ::testing::Test {
 protected:
  void start(std::int64_t sendRate = 2) {
    Hooks hooks;
    hooks.clock = clock;
    Config config;
    config.Nick = "Test";
    config.SendRate = sendRate;
    client = New(root, config, hooks);
    // The recorder is added before Connect so that it also sees the events of connecting.
    client->AddHandler(rec.Handle());
    ASSERT_FALSE(client->Connect(server.Address(), false));
    ASSERT_TRUE(server.Accept());
    // Reading through the USER line takes the connection's opening lines off the server, so a
    // test's first ReadLine or settle returns only what the test caused.
    ASSERT_TRUE(server.ExpectLine("USER IrcUser 8 * :..."));
  }
  // Runs after the test body has returned and its locals are gone, so tests whose handlers capture
  // locals reset the client themselves before they end.
  void TearDown() override { root->Cancel(); }

  // Every line the server got so far. The lines the send loop may send now
  // have been written when a marker sent past the queue (which does not count
  // in its rate window) arrives, and so have those of the timers the clock ran.
  std::vector<std::string> settle() { return linesSoFar(); }
  // Whether the client handled an event of that name up to now, leaving the
  // recorder's place: a mark emitted now comes after the calls of the timers
  // the clock has run.
  bool sawSoFar(std::string_view name) {
    const std::string mark = "mark" + std::to_string(++marks);
    client->Emit(NewEvent("test", mark));
    EXPECT_TRUE(rec.Await("test." + mark));
    for (const auto& n : rec.Unread())
      if (n == name) return true;
    return false;
  }
  void waitSleepers(int sleepers, std::chrono::milliseconds atMost = 2s) {
    for (auto i = 0ms; i < atMost && clock->Sleepers() < sleepers; i += 1ms) std::this_thread::sleep_for(1ms);
  }
  std::vector<std::string> linesSoFar() {
    const std::string mark = "PING :mark-" + std::to_string(++marks);
    EXPECT_FALSE(client->Send(mark));
    std::vector<std::string> lines;
    while (auto l = server.ReadLine()) {
      if (*l == mark) return lines;
      lines.push_back(*l);
    }
    ADD_FAILURE() << "no " << mark;
    return lines;
  }
  int marks = 0;

  ContextPtr root = Context::Background();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ScriptServer server;
  EventRecorder rec;
  std::shared_ptr<Client> client;
};

TEST_F(Loop, UnclaimedInputIsSentAsARawCommand) {
  start();
  client->EmitInput("/join #x", nullptr);
  EXPECT_EQ(server.ReadLine(), "JOIN #x");
  // At the default rate of 2 only one line leaves at t=0, and JOIN was it; without this step QUIT
  // would wait on a clock that nobody moves.
  clock->Advance(1s);  // the next line opens a new rate window
  client->EmitInput("/quit", nullptr);
  // Pending is compared instead of a parsed line so that the trailing space and the CRLF are part
  // of the check.
  for (int i = 0; i < 300 && server.Pending().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.Pending(), "QUIT \r\n") << "the space stays when there is no text";
}

TEST_F(Loop, PreventedDefaultSendsNothingButLaterHandlersStillRun) {
  start();
  std::atomic<int> later{0};
  client->AddHandler([](Event& e, Client&) {
    if (e.Name() == "input.mode") e.PreventDefault();
  });
  client->AddHandler([&](Event& e, Client&) {
    if (e.Name() == "input.mode" && e.PreventedDefault()) ++later;
  });
  auto scope = client->EmitInput("/mode #x +i", nullptr);
  ASSERT_TRUE(scope->WaitFor(5s)) << "the emitter's scope ends once the event was handled";
  EXPECT_EQ(later, 1);
  EXPECT_EQ(linesSoFar(), std::vector<std::string>{});
  client.reset();  // its handlers use this test's locals
}

TEST_F(Loop, EventsGetTheStatusTargetAndOneScopeEach) {
  start();
  auto scope = client->Emit(NewEvent("test", "one"));
  ASSERT_TRUE(scope->WaitFor(5s));
  auto e = rec.Next("test.one");
  ASSERT_TRUE(e);
  // The emitter named no target, so the single one here was filled in by the client.
  ASSERT_EQ(e->Targets().size(), 1u);
  EXPECT_EQ(e->Targets()[0], client->Status());
  EXPECT_EQ(e->TargetID(client->Status().get()), client->State().Targets[0].ID);
}

// Handled events are reused for later ones: nothing of an earlier event may
// show in a later one, and a scope the emitter still holds stays ended.
TEST_F(Loop, ReusedEventsCarryNothingOver) {
  start();
  std::vector<ContextPtr> held;
  // The periods 3, 5 and 7 mix the cases: event 3 is marked without Args, 5 is plain with two, 15
  // is both, and 16 after it is bare, so leftovers would show.
  for (int i = 0; i < 300; ++i) {
    Event e = NewEvent("test", i % 3 == 0 ? "marked" : "plain");
    if (i % 3 == 0) {
      e.Hide();
      e.PreventDefault();
      e.RenderTags["mark"] = "x";
      e.Tags["seen"] = "1";
    }
    if (i % 5 == 0) e.Args = {"a", std::string(5000, 'x')};
    auto scope = client->Emit(std::move(e));
    // Some scopes stay referenced and the rest are released at once, so reuse is tried with and
    // without an outside holder.
    if (i % 7 == 0) held.push_back(scope);
  }
  // Events are handled in emit order, so the end of this scope means all 300 before it are done.
  ASSERT_TRUE(client->Emit(NewEvent("test", "last"))->WaitFor(5s));
  for (auto& s : held) EXPECT_TRUE(s->Done());
  for (int i = 0; i < 300; ++i) {
    const bool marked = i % 3 == 0;
    auto e = rec.Next(marked ? "test.marked" : "test.plain");
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->Hidden(), marked) << i;
    EXPECT_EQ(e->PreventedDefault(), marked) << i;
    EXPECT_EQ(e->RenderTags.size(), marked ? 1u : 0u) << i;
    EXPECT_EQ(e->Tags.size(), marked ? 1u : 0u) << i;
    EXPECT_EQ(e->Args.size(), i % 5 == 0 ? 2u : 0u) << i;
    ASSERT_EQ(e->Targets().size(), 1u) << i;
    EXPECT_EQ(e->TargetID(client->Status().get()), client->State().Targets[0].ID) << i;
  }
  // A later emit's scope (perhaps a reused one) is open until handled.
  std::atomic<bool> gate{false};
  // Holds the loop inside a handler, so that the "idle" event behind it cannot be handled until
  // the gate opens.
  client->AddHandler([&](Event& e, Client&) {
    if (e.Verb() == "gate")
      while (!gate) std::this_thread::sleep_for(1ms);
  });
  client->Emit(NewEvent("test", "gate"));
  auto idle = client->Emit(NewEvent("test", "idle"));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(idle->Done());
  gate = true;
  ASSERT_TRUE(idle->WaitFor(5s));
  client.reset();
}

TEST_F(Loop, AHandlerAddedDuringDispatchSeesOnlyLaterEvents) {
  start();
  std::vector<std::string> late;
  std::mutex m;
  std::atomic<bool> added{false};
  client->AddHandler([&](Event& e, Client& c) {
    if (e.Name() == "test.first" && !added.exchange(true)) {
      c.AddHandler([&](Event& ev, Client&) {
        std::lock_guard lk(m);
        late.push_back(ev.Name());
      });
    }
  });
  client->Emit(NewEvent("test", "first"));
  // Waiting for the second event covers the first too; after it, the list is complete.
  client->Emit(NewEvent("test", "second"))->WaitFor(5s);
  {
    std::lock_guard lk(m);
    EXPECT_EQ(late, std::vector<std::string>{"test.second"});
  }
  client.reset();
}

TEST_F(Loop, EmitOrderIsHandlingOrderBeyondTheQueueCapacity) {
  start();
  std::atomic<bool> hold{true};
  client->AddHandler([&](Event& e, Client&) {
    if (e.Name() == "test.block")
      while (hold) std::this_thread::sleep_for(1ms);
  });
  client->Emit(NewEvent("test", "block"));
  // While the loop is stuck, 500 events pile up beyond the 64 of the queue.
  for (int i = 0; i < 500; ++i) {
    Event e = NewEvent("test", "n");
    e.Text = std::to_string(i);
    client->EmitNonBlocking(std::move(e));
  }
  std::atomic<bool> emitted{false};
  // Emit blocks here, so it needs a thread of its own; the test thread has to stay free to release
  // the loop.
  std::jthread producer([&] {
    Event e = NewEvent("test", "n");
    e.Text = "blocking";
    client->Emit(std::move(e));
    emitted = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(emitted) << "Emit waits while the queue is full";
  // Must come before the join: the producer returns only once the loop takes events again.
  hold = false;
  producer.join();
  for (int i = 0; i < 500; ++i) {
    auto e = rec.Next("test.n");
    ASSERT_TRUE(e);
    // The non-blocking events are neither dropped nor overtaken, and the blocking one comes after
    // all 500.
    ASSERT_EQ(e->Text, std::to_string(i));
  }
  auto last = rec.Next("test.n");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Text, "blocking");
  client.reset();
}

TEST_F(Loop, DestroyIsTheLastEventAndLaterEmitsNeverWait) {
  start();
  client->Destroy();
  ASSERT_TRUE(rec.Next("client.destroy"));
  EXPECT_TRUE(client->Destroyed());
  // Nothing takes events any more; emitting must neither wait nor deliver.
  for (int i = 0; i < 200; ++i) {
    auto scope = client->Emit(NewEvent("test", "late"));
    EXPECT_TRUE(scope->Done());
  }
  client->EmitInput("/join #late", nullptr);
  std::this_thread::sleep_for(100ms);
  auto names = rec.Names();
  EXPECT_EQ(names.back(), "client.destroy");
  EXPECT_EQ(std::count(names.begin(), names.end(), "client.destroy"), 1);
}

TEST_F(Loop, TicksComeEveryIntervalAlsoWithoutAConnection) {
  Hooks hooks;
  hooks.clock = clock;
  client = New(root, {}, hooks);
  client->AddHandler(rec.Handle());
  waitSleepers(1);
  clock->Advance(29s);
  EXPECT_FALSE(sawSoFar("client.tick"));
  clock->Advance(1s);
  EXPECT_TRUE(rec.Next("client.tick"));
  waitSleepers(1);
  clock->Advance(30s);
  EXPECT_TRUE(rec.Next("client.tick"));
}

struct RateCase {
  std::int64_t rate;
  // The first second carries one line less than the later ones, and rate 1 has the same row as
  // rate 2.
  std::vector<std::size_t> perSecond;  // lines sent at t = 0, 1, 2, ...
};

// Loop already derives from Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class SendRate : public Loop, public ::testing::WithParamInterface<RateCase> {};

TEST_P(SendRate, BacklogLeavesInTheRateWindows) {
  const auto& c = GetParam();
  start(c.rate);
  std::size_t total = 0;
  for (auto n : c.perSecond) total += n;
  // The whole backlog is queued at t=0 and is exactly the sum of the row, 14 lines for rate 5, so
  // the clock alone decides when each leaves.
  for (std::size_t i = 0; i < total; ++i) client->SendQueued("PRIVMSG #c :" + std::to_string(i));
  std::size_t next = 0;
  for (std::size_t second = 0; second < c.perSecond.size(); ++second) {
    auto lines = settle();
    ASSERT_EQ(lines.size(), c.perSecond[second]) << "at t=" << second << "s";
    // The counter runs on across the seconds, so order is checked over window borders too.
    for (auto& l : lines) EXPECT_EQ(l, "PRIVMSG #c :" + std::to_string(next++));
    clock->Advance(1s);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SendRate,
                         ::testing::Values(RateCase{1, {1, 2, 2, 2}}, RateCase{2, {1, 2, 2, 2}},
                                           RateCase{3, {2, 3, 3, 3}}, RateCase{5, {4, 5, 5}}),
                         [](const auto& info) { return "rate" + std::to_string(info.param.rate); });

TEST_F(Loop, ALineAfterAPauseLeavesAtOnce) {
  start(1);
  client->SendQueued("A");
  EXPECT_EQ(settle(), std::vector<std::string>{"A"});
  clock->Advance(5s);
  client->SendQueued("B");
  EXPECT_EQ(settle(), std::vector<std::string>{"B"});
  client->SendQueued("C");
  EXPECT_TRUE(settle().empty());
  clock->Advance(1s);
  EXPECT_EQ(settle(), std::vector<std::string>{"C"});
}

TEST_F(Loop, LinesQueuedWithoutAConnectionAreDroppedQuietly) {
  Hooks hooks;
  hooks.clock = clock;
  client = New(root, {}, hooks);
  client->AddHandler(rec.Handle());
  client->SendQueued("PRIVMSG #c :lost");
  for (int i = 0; i < 200 && client->State().Connected; ++i) std::this_thread::sleep_for(1ms);
  waitSleepers(1);
  clock->Advance(2s);
  waitSleepers(1);
  ASSERT_FALSE(client->Connect(server.Address(), false));
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.ExpectLine("USER IrcUser 8 * :..."));
  EXPECT_EQ(linesSoFar(), std::vector<std::string>{});
  for (auto& n : rec.Names()) EXPECT_NE(n.rfind("error.", 0), 0u) << n;
}

}  // namespace
}  // namespace irc
