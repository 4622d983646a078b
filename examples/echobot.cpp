// echobot: joins channels once the server is ready and answers "!echo TEXT"
// with TEXT, in the channel or in private. Ctrl-C (SIGINT) or SIGTERM makes
// it say QUIT and wait for the server to close the connection.
//
//   echobot 127.0.0.1:6667 '#bots,#test' [nick]
#include <csignal>
#include <cstdio>
#include <string>

#include "irc/client.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOST:PORT CHANNELS [NICK]\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  const std::string channels = argv[2];

  // Block the stop signals before the client starts its threads, which
  // inherit the mask, so that only the sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  irc::Config cfg;
  cfg.Nick = argc > 3 ? argv[3] : "echobot";
  cfg.User = "echobot";
  cfg.RealName = "An example bot";

  // The program's scope: the client ends with it. A child scope serves as a
  // one-shot flag for "the server has closed the connection".
  auto scope = irc::Context::Background();
  auto disconnected = irc::Context::WithCancel(scope);
  auto client = irc::New(scope, cfg);

  // Handlers run on the client's event loop, one event at a time. Sending
  // from there is fine; keep the work short, the next event waits for it.
  client->AddHandler([&](irc::Event& e, irc::Client& c) {
    if (e.Name() == "hook.ready") {
      // Ready after the welcome and the message of the day, or its absence
      // (422): the moment to join. After a reconnection the client rejoins
      // by itself.
      c.SendQueued("JOIN " + channels);
    } else if (e.Name() == "packet.privmsg" && e.Text.size() > 6 && e.Text.starts_with("!echo ") &&
               e.Nick != c.Nick()) {  // not our own lines, which servers may echo
      // Args[0] is where the message went: a channel, or our own nick for a
      // private message, which is answered to the sender.
      const std::string& to = e.Arg(0) == c.Nick() ? e.Nick : e.Arg(0);
      c.Say(to, e.Text.substr(6));
    } else if (e.Name() == "client.disconnect") {
      disconnected->Cancel();
    }
  });

  if (auto err = client->Connect(address, false)) {
    std::fprintf(stderr, "Failed to connect: %s\n", err.Message().c_str());
    return 1;
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::fprintf(stderr, "echobot: %s, quitting\n", sig == SIGINT ? "SIGINT" : "SIGTERM");

  // QUIT goes out at once (not behind queued lines); the server answers by
  // closing the connection, which we wait for a few seconds at most.
  client->Send("QUIT :Goodbye");
  disconnected->WaitFor(std::chrono::seconds(5));
  // Ends the client: its threads are joined when the last reference goes.
  client->Destroy();
  client.reset();
  return 0;
}
