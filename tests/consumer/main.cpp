// Builds against the installed library: makes a client, sees its first
// events, and fails to connect to a port where nothing listens.
#include <atomic>
#include <cstdio>

#include "irc/client.hpp"
#include "irc/handlers/input.hpp"

int main() {
  irc::Config cfg;
  cfg.Nick = "consumer";
  auto ctx = irc::Context::Background();
  auto client = irc::New(ctx, cfg);
  std::atomic<int> seen{0};
  client->AddHandler(irc::handlers::Input);
  client->AddHandler([&](irc::Event& e, irc::Client&) {
    if (e.Name() == "client.connecting") ++seen;
  });
  irc::Error err = client->Connect("127.0.0.1:1", false);
  if (!err) {
    std::puts("connect unexpectedly succeeded");
    return 1;
  }
  std::printf("connect failed as expected: %s\n", err.Message().c_str());
  ctx->Cancel();
  return 0;
}
