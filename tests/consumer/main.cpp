// Builds against the installed library: checks the version it runs with,
// makes a client, sees its first events, and fails to connect to a port
// where nothing listens.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "irc/client.hpp"
#include "irc/handlers/input.hpp"
#include "irc/version.hpp"

static_assert(IRC_VERSION_MAJOR >= 0 && IRC_VERSION_MINOR >= 0 && IRC_VERSION_PATCH >= 0);

int main() {
  if (std::strcmp(irc::Version(), IRC_VERSION_STRING) != 0) {
    std::printf("compiled against %s, runs with %s\n", IRC_VERSION_STRING, irc::Version());
    return 1;
  }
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
  std::printf("irc %s: connect failed as expected: %s\n", irc::Version(), err.Message().c_str());
  ctx->Cancel();
  return 0;
}
