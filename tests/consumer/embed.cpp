// Embeds the installed library in a program's own Asio: a client runs on the
// program's io_context (irc::WrapExecutor) beside a timer of the program's,
// connects to the server given, joins a channel, quits and ends, exit status
// 0. With a shared library this needs the program and libirc.so to share one
// copy of Asio's statics; with separate copies the first completion the
// library handles on the program's thread crashes.
//
//   embed HOST:PORT CHANNEL
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "irc/asio_engine.hpp"
#include "irc/client.hpp"
#include "irc/events.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOST:PORT CHANNEL\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  const std::string channel = argv[2];

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // The program's own work on the loop: a watchdog that ends a run that hangs.
  asio::steady_timer watchdog(io, std::chrono::seconds(30));
  watchdog.async_wait([](std::error_code ec) {
    if (ec) return;
    std::fputs("embed: timed out\n", stderr);
    std::_Exit(1);
  });
  std::thread loop([&] { io.run(); });

  auto engine = irc::WrapExecutor(io.get_executor());
  if (irc::ExecutorOf(*engine) != asio::any_io_executor(io.get_executor()) || engine->Threads() != 0) {
    std::fputs("embed: the engine does not run on the program's executor\n", stderr);
    return 1;
  }

  irc::Config cfg;
  cfg.Nick = "embedder";
  cfg.User = "embedder";
  cfg.RealName = "An embedding program";
  auto client = irc::New(engine, irc::Context::Background(), cfg);

  std::atomic<bool> onLoop{true}, joined{false};
  std::promise<void> disconnected;
  const auto loopThread = loop.get_id();
  client->AddHandler([&](irc::Event& e, irc::Client& c) {
    if (std::this_thread::get_id() != loopThread) onLoop = false;
    if (e.Name() == irc::events::HookReady) {
      c.SendQueued("JOIN " + channel);
    } else if (e.Name() == irc::events::PacketJoin && e.Nick == c.Nick()) {
      joined = true;
      // In a handler Quit sends QUIT and returns; the disconnection follows.
      c.Quit("embedded and done");
    } else if (e.Name() == irc::events::ClientDisconnect) {
      disconnected.set_value();
    }
  });

  // Off the loop's thread Connect waits for the connection, which the loop makes.
  if (irc::Error err = client->Connect(address, false)) {
    std::fprintf(stderr, "embed: connect: %s\n", err.Message().c_str());
    return 1;
  }
  disconnected.get_future().wait();
  client->Destroy();
  client->Wait();

  // The timer belongs to the loop's thread: cancel it there.
  std::promise<void> cancelled;
  asio::post(io, [&] {
    watchdog.cancel();
    cancelled.set_value();
  });
  cancelled.get_future().wait();
  work.reset();
  loop.join();

  if (!joined || !onLoop) {
    std::fprintf(stderr, "embed: joined %d, handlers on the loop's thread %d\n", int(joined.load()),
                 int(onLoop.load()));
    return 1;
  }
  std::printf("embedded client joined %s on the program's io_context and quit\n", channel.c_str());
  return 0;
}
