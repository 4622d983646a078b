// embedder: a program that owns its event loop, an asio::io_context run by
// its main thread alone, and runs two clients on it (irc::WrapExecutor): the
// library starts no thread. Client i is named PREFIX followed by i; once its
// server is ready it joins CHANNEL and says so on standard output ("embed0
// ready"). Ctrl-C (SIGINT) or SIGTERM makes both quit; once both have ended
// nothing is left to run, io.run() returns and the program ends with 0.
//
//   embedder 127.0.0.1:6667 '#test' [prefix]
//
// Everything is a callback on io, the completion-token style of Asio itself
// (echobot.cpp shows the same calls co_awaited).
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "irc/asio_engine.hpp"
#include "irc/async.hpp"
#include "irc/client.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOST:PORT CHANNEL [PREFIX]\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  const std::string channel = argv[2];
  const std::string prefix = argc > 3 ? argv[3] : "embed";

  asio::io_context io;
  // The clients' work runs on io, each client on a strand of its own.
  auto engine = irc::WrapExecutor(io.get_executor());
  auto scope = irc::Context::Background();

  int status = 0;
  asio::signal_set stop(io, SIGINT, SIGTERM);
  std::vector<std::shared_ptr<irc::Client>> clients;
  for (int i = 0; i < 2; ++i) {
    irc::Config cfg;
    cfg.Nick = prefix + std::to_string(i);
    cfg.User = prefix;
    auto client = irc::New(engine, scope, cfg);
    client->AddHandler([channel](irc::Event& e, irc::Client& c) {
      if (e.Name() != "hook.ready") return;
      std::printf("%s ready\n", c.Nick().c_str());
      std::fflush(stdout);
      c.Join(channel);
    });
    // Not Connect: on io's only thread a blocking call would wait for the
    // very loop it holds up (it gives up after a second with ErrWouldBlock).
    client->AsyncConnect(address, false, [&status, &stop, nick = cfg.Nick](irc::Error err) {
      if (!err) return;
      std::fprintf(stderr, "%s: failed to connect: %s\n", nick.c_str(), err.Message().c_str());
      status = 1;
      stop.cancel();  // ends both as a signal would
    });
    clients.push_back(std::move(client));
  }

  stop.async_wait([&](std::error_code, int) {
    for (const auto& client : clients) {
      // Each quits on its own; once the server has closed its connection it
      // is destroyed, which ends its timers and its work on io.
      client->AsyncQuit("Goodbye", [client](irc::Error) {
        client->Destroy();
        client->AsyncWait([nick = client->Nick()](irc::Error) { std::printf("%s ended\n", nick.c_str()); });
      });
    }
  });

  io.run();
  // The clients have ended: dropping them now waits for nothing.
  clients.clear();
  return status;
}
