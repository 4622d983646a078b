// multi_client: COUNT clients in one program, all on one engine driven by a
// single thread: a client needs no thread of its own. Client i is named
// PREFIX followed by i and joins CHANNEL once its server is ready, saying so
// on standard output ("multi0 ready"). Ctrl-C (SIGINT) or SIGTERM makes each
// say QUIT, and the program ends once every client has ended.
//
//   multi_client 127.0.0.1:6667 '#test' 10 [prefix]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "irc/client.hpp"

int main(int argc, char** argv) {
  const long count = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 0;
  if (count < 1) {
    std::fprintf(stderr, "usage: %s HOST:PORT CHANNEL COUNT [PREFIX]\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  const std::string channel = argv[2];
  const std::string prefix = argc > 4 ? argv[4] : "multi";

  // Only the sigwait below receives the stop signals (see echobot.cpp); the
  // engine's thread, started next, inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // One engine for all: every client's work is serialised on a strand of its
  // own, and the strands share the engine's thread. With more threads the
  // clients' handlers may run at the same time (one client's never do).
  auto engine = irc::Engine::New(1);
  // One scope for all: ending it ends every client made in it.
  auto scope = irc::Context::Background();

  std::vector<std::shared_ptr<irc::Client>> clients;
  for (long i = 0; i < count; ++i) {
    irc::Config cfg;
    cfg.Nick = prefix + std::to_string(i);
    cfg.User = prefix;
    cfg.Reconnect = true;
    auto client = irc::New(engine, scope, cfg);
    client->AddHandler([channel](irc::Event& e, irc::Client& c) {
      if (e.Name() != "hook.ready") return;
      // Handlers of all clients share the engine's thread: this one is short.
      std::printf("%s ready\n", c.Nick().c_str());
      std::fflush(stdout);
      c.SendQueued("JOIN " + channel);
    });
    clients.push_back(std::move(client));
  }

  // From the main thread each Connect waits for its connection; the clients
  // then register with the server side by side on the engine.
  for (const auto& client : clients) {
    if (auto err = client->Connect(address, false)) {
      std::fprintf(stderr, "Failed to connect: %s\n", err.Message().c_str());
      return 1;  // dropping the clients ends them
    }
  }

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // Each Quit returns once the server has closed that connection (two
    // seconds at most); then ending the shared scope ends every client.
    for (const auto& client : clients) client->Quit("Goodbye");
    scope->Cancel();
  });

  // Keeps the program alive until every client has ended.
  for (const auto& client : clients) client->Wait();
  stopper.join();
  return 0;
}
