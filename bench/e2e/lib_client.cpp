// A minimal program on the library: one client with a handler that does
// nothing, connected until the server closes the connection.
//
//   lib_client HOST:PORT [NICK]
#include <atomic>
#include <cstdio>
#include <future>
#include <string>

#include "irc/client.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lib_client HOST:PORT [NICK]\n");
    return 2;
  }
  irc::Config config;
  config.Nick = argc > 2 ? argv[2] : "bench";
  config.User = "bench";

  auto ctx = irc::Context::Background();
  auto client = irc::New(ctx, config);
  std::promise<void> disconnected;
  std::atomic<bool> done{false};
  client->AddHandler([&](irc::Event& event, irc::Client&) {
    if (event.Name() == "client.disconnect" && !done.exchange(true)) disconnected.set_value();
  });
  if (auto err = client->Connect(argv[1], false)) {
    std::fprintf(stderr, "lib_client: %s\n", err.Message().c_str());
    return 1;
  }
  disconnected.get_future().wait();
  ctx->Cancel();
  return 0;
}
