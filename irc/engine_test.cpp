// Many clients on one engine: a pool of threads shared by all, each client's
// handlers serialised, no thread per client, an embedder's own executor, and
// fairness between a flooded client and a quiet one. Meant also for
// ThreadSanitizer, which checks the per-client state the handlers keep
// without locks.
#include "irc/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "irc/asio_engine.hpp"
#include "irc/client.hpp"
#include "irc/testing/echo_server.hpp"
#include "irc/testing/flood_peer.hpp"
#include "irc/testing/script_server.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using testing::EchoServer;
using testing::FloodPeer;
using testing::ScriptServer;

int ProcessThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

Config NickConfig(std::string nick) {
  Config c;
  c.Nick = std::move(nick);
  c.User = "u";
  c.RealName = "...";
  return c;
}

// What one client's handlers saw. `inside` counts handlers running for the
// client right now; everything else is touched by its handlers alone, without
// a lock, so that two of them running at once is a data race for TSan too.
struct Tally {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> offPool{false};
  std::atomic<int> echoes{0};
  std::atomic<bool> destroyed{false};
  std::vector<std::string> names;
  std::string lastEcho;
  int handled = 0;
};

// Counts the clients that reached a goal.
struct Latch {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  void Arrive() {
    std::lock_guard lk(mutex);
    ++count;
    cv.notify_all();
  }
  bool WaitFor(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mutex);
    return cv.wait_for(lk, timeout, [&] { return count >= n; });
  }
};

constexpr int linesPerClient = 20;

Handler Counting(Tally& t, Latch& done, const std::shared_ptr<Engine>& engine) {
  return [&t, &done, engine](Event& e, Client& c) {
    if (t.inside.fetch_add(1) != 0) t.overlapped = true;
    if (!engine->InPool()) t.offPool = true;
    ++t.handled;
    t.names.push_back(e.Name());
    if (e.Name() == "hook.ready") {
      // The lines go out from the handler, on the client's own strand.
      for (int i = 0; i < linesPerClient; ++i) EXPECT_FALSE(c.Send("PRIVMSG echo :line " + std::to_string(i)));
    } else if (e.Name() == "packet.privmsg" && e.Nick == "echo") {
      t.lastEcho = e.Text;
      // Arrives once with the lines sent on ready and once with the one after.
      if (const int n = t.echoes.fetch_add(1) + 1; n == linesPerClient || n == linesPerClient + 1) done.Arrive();
    } else if (e.Name() == "client.destroy") {
      t.destroyed = true;
    }
    std::this_thread::yield();  // widens the window for another handler of this client
    t.inside.fetch_sub(1);
  };
}

// The last reference to an engine dropped on one of its own threads (a
// client's last handler, say): that thread cannot be joined and finishes
// alone, and the process's exit waits for it rather than destroy what it
// may still use under it.
TEST(EngineDeathTest, ExitWaitsForAPoolThreadThatOutlivedItsEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // this process has threads already
  EXPECT_EXIT(
      {
        auto engine = Engine::New(1);
        std::atomic<bool> dropped{false};
        asio::post(ExecutorOf(*engine), [e = engine, &dropped]() mutable {
          e.reset();  // the last reference: the engine ends on its own thread
          dropped = true;
          std::this_thread::sleep_for(300ms);
          std::fputs("pool thread finished\n", stderr);
        });
        engine.reset();
        while (!dropped) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "pool thread finished");
}

// An engine still running when the program ends (a client's last
// completions still queued, or an engine kept in a global): the exit stops
// its pool and lets the running handler finish first, so that no handler
// runs while static objects are destroyed.
TEST(EngineDeathTest, ExitStopsARunningPoolBeforeStaticObjectsGo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static auto* kept = new std::shared_ptr<Engine>(Engine::New(2));
        std::atomic<bool> started{false};
        asio::post(ExecutorOf(**kept), [&started] {
          started = true;
          std::this_thread::sleep_for(300ms);
          std::fprintf(stderr, "handler ran: %s\n", std::error_code(asio::error::eof).message().c_str());
        });
        while (!started) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "handler ran: End of file");
}

TEST(Engine, ManyClientsOnAFourThreadPoolRunEachClientSerially) {
  constexpr int clients = 50;
  auto engine = Engine::New(4);
  EXPECT_EQ(engine->Threads(), 4u);
  EXPECT_FALSE(engine->InPool());
  EchoServer server;
  auto root = Context::Background();
  std::vector<Tally> tallies(clients);
  Latch done;
  std::vector<std::shared_ptr<Client>> all;
  int threadsEarly = 0;
  for (int i = 0; i < clients; ++i) {
    auto c = New(engine, root, NickConfig("m" + std::to_string(i)));
    c->AddHandler(Counting(tallies[i], done, engine));
    ASSERT_FALSE(c->Connect(server.Address(), false)) << i;
    all.push_back(std::move(c));
    // The resolver's one helper thread of the engine exists from the first connect on.
    if (i == 1) threadsEarly = ProcessThreads();
  }
  ASSERT_TRUE(done.WaitFor(clients, 30s)) << done.count << " of " << clients << " clients got every echo";
  EXPECT_EQ(ProcessThreads(), threadsEarly) << "threads grew with the clients";
  EXPECT_EQ(server.Open(), std::size_t(clients));

  // Readers on other threads while the handlers run.
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    while (!stop.load())
      for (auto& c : all) {
        (void)c->Nick();
        (void)c->State();
        (void)c->Connected();
      }
  });
  for (int i = 0; i < clients; ++i) EXPECT_FALSE(all[i]->Send("PRIVMSG echo :more"));
  EXPECT_TRUE(done.WaitFor(2 * clients, 30s));
  stop = true;
  reader.join();

  for (auto& c : all) c->Destroy();
  for (auto& c : all) EXPECT_FALSE(c->Wait());
  for (int i = 0; i < clients; ++i) {
    const Tally& t = tallies[i];
    EXPECT_FALSE(t.overlapped.load()) << "client " << i << " ran two handlers at once";
    EXPECT_FALSE(t.offPool.load()) << "client " << i << " ran a handler off the pool";
    EXPECT_TRUE(t.destroyed.load()) << i;
    EXPECT_EQ(t.lastEcho, "more") << i;
    EXPECT_EQ(t.names.back(), "client.destroy") << i;
    EXPECT_EQ(std::count(t.names.begin(), t.names.end(), "client.destroy"), 1) << i;
  }
  all.clear();
}

TEST(Engine, ClientsRunOnAnExecutorTheEmbedderDrives) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto engine = WrapExecutor(io.get_executor());
  EXPECT_EQ(engine->Threads(), 0u);
  std::vector<std::jthread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });

  EchoServer server;
  Tally tally;
  Latch done;
  std::atomic<bool> waitRefused{false};
  auto client = New(engine, Context::Background(), NickConfig("w"));
  client->AddHandler([&, h = Counting(tally, done, engine)](Event& e, Client& c) {
    // Inside a handler the client knows not to wait, though the engine cannot
    // tell the embedder's threads apart.
    if (e.Name() == "hook.ready" && c.Wait() == ErrWouldBlock) waitRefused = true;
    // Counting checks InPool, which is false on an embedder's threads.
    h(e, c);
  });
  ASSERT_FALSE(client->Connect(server.Address(), false));
  ASSERT_TRUE(done.WaitFor(1, 10s));
  EXPECT_TRUE(waitRefused.load());
  EXPECT_FALSE(tally.overlapped.load());
  EXPECT_TRUE(tally.offPool.load()) << "an embedder's thread is no pool thread";
  client->Destroy();
  EXPECT_FALSE(client->Wait());
  EXPECT_TRUE(tally.destroyed.load());
  client.reset();
  work.reset();
  io.stop();
}

// A quiet client's PING round trip while another client on the same
// one-thread engine takes a flood at full speed.
TEST(Engine, AQuietClientAnswersPingWhileAnotherIsFlooded) {
  auto engine = Engine::New(1);
  auto root = Context::Background();
  FloodPeer flood;
  std::atomic<std::uint64_t> floodLines{0};
  auto flooded = New(engine, root, NickConfig("Test"));
  flooded->AddHandler([&](Event& e, Client&) {
    if (e.Name() == "packet.privmsg") floodLines.fetch_add(1, std::memory_order_relaxed);
  });
  std::thread dial([&] { EXPECT_FALSE(flooded->Connect(flood.Address(), false)); });
  ASSERT_TRUE(flood.Start("Test"));
  dial.join();

  ScriptServer server;
  auto quiet = New(engine, root, NickConfig("Quiet"));
  ASSERT_FALSE(quiet->Connect(server.Address(), false));
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Register("Quiet"));
  // The flood is under way before the first PING.
  for (int i = 0; i < 2000 && floodLines.load() < 10'000; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(floodLines.load(), 10'000u) << "the flood did not get going";

  constexpr int pings = 20;
  std::vector<double> ms;
  const auto linesBefore = floodLines.load();
  for (int i = 0; i < pings; ++i) {
    const std::string token = "p" + std::to_string(i);
    const auto sent = std::chrono::steady_clock::now();
    server.SendLine("PING :" + token);
    ASSERT_TRUE(server.ExpectLine("PONG :" + token, 5s)) << i;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    std::this_thread::sleep_for(10ms);
  }
  const auto linesDuring = floodLines.load() - linesBefore;
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2], worst = ms.back();
  std::printf("PING round trip under a flood: median %.2f ms, worst %.2f ms; %llu flood lines meanwhile\n", median,
              worst, static_cast<unsigned long long>(linesDuring));
  RecordProperty("ping_median_ms", std::to_string(median));
  RecordProperty("ping_worst_ms", std::to_string(worst));
  EXPECT_GT(linesDuring, 0u) << "the flood stopped while the PINGs were answered";
  EXPECT_LT(worst, 500.0);
  flood.Stop();
  flooded->Destroy();
  quiet->Destroy();
  EXPECT_FALSE(flooded->Wait());
  EXPECT_FALSE(quiet->Wait());
}

// The embedder lets go of the engine and its client at once: the client's
// last pending operations may then drop the engine's last reference on the
// engine's own thread.
TEST(Engine, DroppedTogetherWithItsClientEndsCleanly) {
  ScriptServer server;
  for (int round = 0; round < 50; ++round) {
    auto engine = Engine::New(1);
    auto client = New(engine, Context::Background(), NickConfig("d"));
    ASSERT_FALSE(client->Connect(server.Address(), false));
    ASSERT_TRUE(server.Accept());
    client.reset();
    engine.reset();
  }
}

}  // namespace
}  // namespace irc
