// echobot: joins channels once the server is ready and answers "!echo TEXT"
// with TEXT, in the channel or in private. It reconnects when the connection
// is lost; Ctrl-C (SIGINT) or SIGTERM makes it say QUIT and end.
//
//   echobot 127.0.0.1:6667 '#bots,#test' [nick]
//
// Its life is one C++20 coroutine on the program's own io_context: connect,
// wait for a stop signal, quit, wait for the client's end. Each step is
// co_awaited with asio::use_awaitable and yields an irc::Error; nothing
// throws and no thread of the program's own waits.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "irc/async.hpp"
#include "irc/client.hpp"

namespace {

asio::awaitable<int> run(std::shared_ptr<irc::Client> client, std::string address, asio::signal_set& stop) {
  using asio::use_awaitable;
  if (irc::Error err = co_await client->AsyncConnect(address, false, use_awaitable)) {
    std::fprintf(stderr, "Failed to connect: %s\n", err.Message().c_str());
    co_return 1;
  }

  // The signal arrives through the io_context: no handler of ours runs in
  // signal context, so there is nothing async-signal-unsafe to avoid.
  std::error_code ec;
  const int sig = co_await stop.async_wait(asio::redirect_error(use_awaitable, ec));
  std::fprintf(stderr, "echobot: %s, quitting\n", sig == SIGINT ? "SIGINT" : "SIGTERM");

  // QUIT goes out at once (not behind queued lines); the call completes once
  // the server has closed the connection, or after two seconds.
  co_await client->AsyncQuit("Goodbye", use_awaitable);
  client->Destroy();
  co_await client->AsyncWait(use_awaitable);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOST:PORT CHANNELS [NICK]\n", argv[0]);
    return 2;
  }
  const std::string channels = argv[2];

  irc::Config cfg;
  cfg.Nick = argc > 3 ? argv[3] : "echobot";
  cfg.User = "echobot";
  cfg.RealName = "An example bot";
  cfg.Reconnect = true;  // a bot comes back after a lost connection

  // The client runs on the process-wide engine (irc::Engine::Default()); the
  // coroutine runs on io, where the client's completions come back to it.
  auto client = irc::New(irc::Context::Background(), cfg);

  // Handlers run on the client's strand, one event at a time. Sending from
  // there is fine; keep the work short, the client's next event waits for it.
  client->AddHandler([channels](irc::Event& e, irc::Client& c) {
    if (e.Name() == "hook.ready") {
      // Ready after the welcome and the message of the day, or its absence
      // (422): the moment to join. After a reconnection the client rejoins
      // by itself.
      c.Join(channels);
    } else if (e.Name() == "packet.privmsg" && e.Text.size() > 6 && e.Text.starts_with("!echo ") &&
               e.Nick != c.Nick()) {  // not our own lines, which servers may echo
      // To the channel the message came from, or to its sender in private;
      // a long text is cut into as many lines as the server needs.
      c.Reply(e, e.Text.substr(6));
    }
  });

  asio::io_context io;
  asio::signal_set stop(io, SIGINT, SIGTERM);
  int status = 1;
  asio::co_spawn(io, run(client, argv[1], stop), [&](std::exception_ptr, int result) { status = result; });
  // Returns once the coroutine has ended: nothing else is left on io.
  io.run();
  return status;
}
