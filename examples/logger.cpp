// logger: joins channels once the server is ready and writes every channel
// message (PRIVMSG, NOTICE and CTCP ACTION) to standard output as one line
// of JSON, for example
//   {"time":"2025-01-15T10:04:12.318+01:00","channel":"#test","nick":"ann","kind":"privmsg","text":"hi"}
// It reconnects when the connection is lost; Ctrl-C (SIGINT) or SIGTERM
// makes it say QUIT and end.
//
//   logger 127.0.0.1:6667 '#test,#dev' [nick] > log.jsonl
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "irc/client.hpp"
#include "irc/json/writer.hpp"

namespace {

// The kind of channel message an event is, or nullptr when it is none. A
// channel message is routed to the channel's target.
const char* MessageKind(const irc::Event& e) {
  if (!e.ChannelTarget()) return nullptr;
  if (e.Name() == "packet.privmsg") return "privmsg";
  if (e.Name() == "packet.notice") return "notice";
  if (e.Name() == "ctcp.action") return "action";
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOST:PORT CHANNELS [NICK]\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  const std::string channels = argv[2];

  // Only the sigwait below receives the stop signals (see echobot.cpp).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  irc::Config cfg;
  cfg.Nick = argc > 3 ? argv[3] : "logger";
  cfg.User = "logger";
  cfg.Reconnect = true;

  auto client = irc::New(irc::Context::Background(), cfg);

  // One client's handlers run one at a time on its strand, so one buffer
  // serves all.
  std::string line;
  client->AddHandler([&](irc::Event& e, irc::Client& c) {
    if (e.Name() == "hook.ready") c.SendQueued("JOIN " + channels);
    const char* kind = MessageKind(e);
    if (!kind) return;
    line.clear();
    // The writer escapes whatever the server sent into valid JSON.
    irc::json::Writer w(line);
    w.BeginObject();
    w.Field("time", e.Time.RFC3339());
    w.Field("channel", e.ChannelTarget()->Name());
    w.Field("nick", e.Nick);
    w.Field("kind", kind);
    w.Field("text", e.Text);
    w.EndObject();
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);  // one whole line at a time, for tail -f and pipes
  });

  if (auto err = client->Connect(address, false)) {
    std::fprintf(stderr, "Failed to connect: %s\n", err.Message().c_str());
    return 1;
  }

  // The stop signals end the client cleanly (see echobot.cpp); until then
  // Wait keeps the program alive.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    client->Quit("Logger stopped");
    client->Destroy();
  });
  client->Wait();
  stopper.join();
  return 0;
}
