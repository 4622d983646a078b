// The asynchronous calls with each kind of completion token, their
// cancellation, and the bounded wait of blocking calls on a wrapped executor
// that does not run.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "irc/asio_engine.hpp"
#include "irc/async.hpp"
#include "irc/client.hpp"
#include "irc/testing/client_harness.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using testing::ClientHarness;
using testing::ScriptServer;

TEST(AsyncCalls, FutureCallbackAndDeferredTokensComplete) {
  ClientHarness h;
  auto connected = h.client->AsyncConnect(h.server.Address(), false, asio::use_future);
  ASSERT_EQ(connected.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(connected.get());
  ASSERT_TRUE(h.server.Accept());
  ASSERT_TRUE(h.server.Register());

  // A callback runs on the engine's executor, never inside the call.
  // (It may run before the call has returned, on another thread: the
  // caller's thread is what tells.)
  std::promise<Error> sent;
  const auto caller = std::this_thread::get_id();
  h.client->AsyncSend("PRIVMSG #a :hi", [&](Error err) {
    EXPECT_NE(std::this_thread::get_id(), caller);
    sent.set_value(err);
  });
  EXPECT_FALSE(sent.get_future().get());
  EXPECT_TRUE(h.server.ExpectLine("PRIVMSG #a :hi"));

  // Deferred: nothing happens until the operation is given a token.
  auto later = h.client->AsyncSend(std::string("PRIVMSG #a :later"), asio::experimental::deferred);
  EXPECT_FALSE(h.server.ExpectLine("PRIVMSG #a :later", 100ms));
  auto f = std::move(later)(asio::use_future);
  EXPECT_FALSE(f.get());
  EXPECT_TRUE(h.server.ExpectLine("PRIVMSG #a :later"));

  // Refusals complete too, with the blocking call's error.
  EXPECT_EQ(h.client->AsyncSend("PRIVMSG #a :x\r\nQUIT", asio::use_future).get(), ErrInvalidLine);
  EXPECT_EQ(h.client->AsyncQuit("a\nb", asio::use_future).get(), ErrInvalidLine);

  // Quit completes once the server has closed the connection.
  auto quit = h.client->AsyncQuit("bye", asio::use_future);
  EXPECT_TRUE(h.server.ExpectLine("QUIT :bye"));
  EXPECT_EQ(quit.wait_for(100ms), std::future_status::timeout);
  h.server.Close();
  EXPECT_FALSE(quit.get());
  EXPECT_EQ(h.client->AsyncQuit("again", asio::use_future).get(), ErrNoConnection);
}

TEST(AsyncCalls, ConnectFailureAndDestroyedClient) {
  ClientHarness h;
  Error err = h.client->AsyncConnect("no-port", false, asio::use_future).get();
  EXPECT_TRUE(err);
  EXPECT_NE(err.Message().find("no-port"), std::string::npos) << err.Message();
  EXPECT_FALSE(h.rec.Next("error.dial", 100ms)) << "the error is the caller's, not an event";

  auto waited = h.client->AsyncWait(asio::use_future);
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  h.client->Destroy();
  EXPECT_FALSE(waited.get());
  EXPECT_FALSE(h.client->AsyncWait(asio::use_future).get()) << "already ended";
  EXPECT_EQ(h.client->AsyncConnect(h.server.Address(), false, asio::use_future).get(), ErrDestroyed);
}

TEST(AsyncCalls, CancellationStopsAPendingDialAndAWait) {
  ClientHarness h;
  // A TLS handshake the plain server never answers: the dial stays pending
  // (its deadline is on the fake clock).
  asio::cancellation_signal signal;
  std::promise<Error> dialed;
  h.client->AsyncConnect(h.server.Address(), true,
                         asio::bind_cancellation_slot(signal.slot(), [&](Error e) { dialed.set_value(e); }));
  ASSERT_TRUE(h.server.Accept());
  auto result = dialed.get_future();
  EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), ErrCanceled);
  EXPECT_FALSE(h.client->Connected());
  EXPECT_FALSE(h.rec.Next("client.reconnecting", 100ms));

  // The client goes on: the next dial is not the cancelled call's to stop.
  EXPECT_FALSE(h.client->AsyncConnect(h.server.Address(), false, asio::use_future).get());
  signal.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(h.server.Accept());
  EXPECT_TRUE(h.client->Connected());

  asio::cancellation_signal waitSignal;
  std::promise<Error> waited;
  h.client->AsyncWait(asio::bind_cancellation_slot(waitSignal.slot(), [&](Error e) { waited.set_value(e); }));
  waitSignal.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(waited.get_future().get(), ErrCanceled);
  EXPECT_FALSE(h.client->Destroyed());
}

// The embedder's own io_context, not run until the test says so.
struct Embedder {
  Embedder() {
    Hooks hooks;
    hooks.engine = WrapExecutor(io.get_executor());
    hooks.clock = clock;
    client = New(ctx, testing::TestConfig(), hooks);
  }
  ~Embedder() {
    ctx->Cancel();
    if (runner.joinable()) runner.join();
  }
  asio::io_context io;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  ContextPtr ctx = Context::Background();
  std::shared_ptr<Client> client;
  std::thread runner;
};

TEST(WrappedExecutor, BlockingCallsBeforeRunAreWithdrawnThenCoroutinesWork) {
  ScriptServer server;
  Embedder emb;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(emb.client->Connect(server.Address(), false), ErrWouldBlock);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(emb.client->Send("PING x"), ErrWouldBlock);
  EXPECT_EQ(emb.client->Register(std::make_shared<irc::Query>(list::User{.Nick = "peer"})).Err, ErrWouldBlock);
  EXPECT_EQ(emb.client->Wait(), ErrWouldBlock);

  std::promise<std::thread::id> completedOn;
  Error connected = ErrWouldBlock, quit = ErrWouldBlock, waited = ErrWouldBlock;
  asio::co_spawn(
      emb.io,
      [&]() -> asio::awaitable<void> {
        connected = co_await emb.client->AsyncConnect(server.Address(), false, asio::use_awaitable);
        completedOn.set_value(std::this_thread::get_id());
        quit = co_await emb.client->AsyncQuit("done", asio::use_awaitable);
        emb.client->Destroy();
        waited = co_await emb.client->AsyncWait(asio::use_awaitable);
      },
      asio::detached);
  std::promise<void> ran;
  emb.runner = std::thread([&] {
    emb.io.run();
    ran.set_value();
  });
  ASSERT_TRUE(server.Accept());
  // The withdrawn Connect dialled nothing: this is the coroutine's connection,
  // and its first lines are the registration's.
  auto first = server.ReadLine();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("CAP LS") || first->starts_with("NICK")) << *first;
  EXPECT_EQ(completedOn.get_future().get(), emb.runner.get_id());
  EXPECT_TRUE(server.ExpectLine("QUIT :done"));
  server.Close();
  // The io_context runs out of work once the client has ended.
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(connected);
  EXPECT_FALSE(quit);
  EXPECT_FALSE(waited);
  EXPECT_FALSE(server.Accept(200ms)) << "nothing of the withdrawn Connect ran later";
}

TEST(WrappedExecutor, BlockingCallsFromAnotherThreadWaitAsBefore) {
  ScriptServer server;
  Embedder emb;
  auto guard = asio::make_work_guard(emb.io);
  emb.runner = std::thread([&] { emb.io.run(); });
  EXPECT_FALSE(emb.client->Connect(server.Address(), false));
  ASSERT_TRUE(server.Accept());
  EXPECT_FALSE(emb.client->Send("PING x"));
  EXPECT_TRUE(server.ExpectLine("PING x"));
  emb.client->Destroy();
  EXPECT_FALSE(emb.client->Wait());
  guard.reset();
}

TEST(WrappedExecutor, EmitBeyondTheCapacityBeforeRunQueuesInsteadOfHanging) {
  Embedder emb;
  testing::EventRecorder rec;
  emb.client->AddHandler(rec.Handle());
  for (int i = 0; i < 64; ++i) emb.client->EmitNonBlocking(NewEvent("test", "fill"));
  // Emit gives up after its bounded waits (a second each) instead of waiting
  // for an executor that does not run; the bound here only reports a hang.
  auto emitted = std::async(std::launch::async, [&] { emb.client->Emit(NewEvent("test", "last")); });
  EXPECT_EQ(emitted.wait_for(60s), std::future_status::ready) << "Emit waits for an executor that does not run";
  emb.runner = std::thread([&] { emb.io.run(); });
  EXPECT_TRUE(rec.Next("test.last"));
  emb.client->Destroy();
}

TEST(WrappedExecutor, DroppingTheClientBeforeRunDoesNotHang) {
  Embedder emb;
  const auto start = std::chrono::steady_clock::now();
  emb.client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  emb.io.run();  // the wind-down it left behind runs here, without its facade
}

// A handler of this client that holds its strand longer than a blocking call
// waits for it: dropping the last reference meanwhile gives up waiting, and
// the facade that handler was given stays whole until it returns (ASan tells).
TEST(WrappedExecutor, DroppingTheClientWhileItsHandlerHoldsTheStrandKeepsTheFacade) {
  Embedder emb;
  auto guard = asio::make_work_guard(emb.io);
  emb.runner = std::thread([&] { emb.io.run(); });
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::string> seen;
  emb.client->AddHandler([&, released](Event& e, Client& c) {
    if (e.Name() != "test.hold") return;
    entered.set_value();
    released.wait();
    seen.set_value(c.ID());
  });
  emb.client->EmitNonBlocking(NewEvent("test", "hold"));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  const std::string id = emb.client->ID();
  const auto start = std::chrono::steady_clock::now();
  emb.client.reset();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "the wind-down was not taken up";
  release.set_value();
  auto answer = seen.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), id);
  guard.reset();
}

}  // namespace
}  // namespace irc
