// echobot: joins channels once the server is ready and answers "!echo TEXT"
// with TEXT, in the channel or in private. It reconnects when the connection
// is lost; Ctrl-C (SIGINT) or SIGTERM makes it say QUIT and end.
//
//   echobot 127.0.0.1:6667 '#bots,#test' [nick]
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "irc/client.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOST:PORT CHANNELS [NICK]\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  const std::string channels = argv[2];

  // Block the stop signals before the client's engine starts its thread,
  // which inherits the mask, so that only the sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  irc::Config cfg;
  cfg.Nick = argc > 3 ? argv[3] : "echobot";
  cfg.User = "echobot";
  cfg.RealName = "An example bot";
  cfg.Reconnect = true;  // a bot comes back after a lost connection

  // The client runs on the process-wide engine (irc::Engine::Default()) and
  // lives until its scope ends: here until Destroy below.
  auto client = irc::New(irc::Context::Background(), cfg);

  // Handlers run on the client's strand, one event at a time. Sending from
  // there is fine; keep the work short, the client's next event waits for it.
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
    }
  });

  // From the main thread Connect waits for the connection and reports a
  // failure to dial.
  if (auto err = client->Connect(address, false)) {
    std::fprintf(stderr, "Failed to connect: %s\n", err.Message().c_str());
    return 1;
  }

  // A thread of our own watches for the stop signals: no signal handler runs,
  // so there is nothing async-signal-unsafe to avoid.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::fprintf(stderr, "echobot: %s, quitting\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    // QUIT goes out at once (not behind queued lines); Quit returns once the
    // server has closed the connection, or after two seconds. Destroy then
    // ends the client, which ends the Wait below.
    client->Quit("Goodbye");
    client->Destroy();
  });

  // Keeps the program alive until the client has ended.
  client->Wait();
  stopper.join();
  return 0;
}
