// The programs in examples/ against a real InspIRCd, with a client of the
// library as the other party: the echo bot (a coroutine) answers in the
// channel and in private and quits on SIGTERM; the logger writes a channel
// message as one valid line of JSON; the multi-client program brings every
// client of its one engine to hook.ready and into the channel, and quits
// them all; the embedder does the same with two clients on its own
// io_context and ends by itself once they have.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <set>
#include <string>

#include "irc/client.hpp"
#include "irc/testing/event_recorder.hpp"
#include "irc/testing/inspircd.hpp"
#include "irc/testing/process.hpp"
#include "tests/json_check.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;

constexpr auto slow = 20s;  // registration takes about a second per client

#if defined(ECHOBOT_PATH) && defined(LOGGER_PATH) && defined(MULTI_CLIENT_PATH) && defined(EMBEDDER_PATH)

// The other party: registered, in the channel, recording what it sees.
struct Peer {
  Peer(const testing::InspIRCd& server, const std::string& channel) {
    Config cfg;
    cfg.Nick = "peer";
    cfg.User = "peer";
    client = New(scope, cfg);
    client->AddHandler(recorder.Handle());
    client->AddHandler([channel](Event& e, Client& c) {
      if (e.Name() == "hook.ready") c.SendQueued("JOIN " + channel);
    });
    Error err = client->Connect(server.Address(), false);
    EXPECT_FALSE(err) << err.Message();
  }
  ~Peer() { scope->Cancel(); }

  // Says text to `to` every half second until an event named `name` from
  // nick arrives whose text is `want`; the example may still be registering.
  bool SayUntil(const std::string& to, const std::string& text, const std::string& name, const std::string& nick,
                const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + slow;
    while (std::chrono::steady_clock::now() < deadline) {
      client->Say(to, text);
      while (auto e = recorder.Next(name, 500ms)) {
        if (e->Nick == nick && e->Text == want) return true;
      }
    }
    return false;
  }

  ContextPtr scope = Context::Background();
  testing::EventRecorder recorder;
  std::shared_ptr<Client> client;
};

TEST(Examples, EchoBotAnswersInTheChannelAndInPrivateAndQuitsOnSigterm) {
  testing::InspIRCd server;
  testing::Process bot({ECHOBOT_PATH, server.Address(), "#echo", "echobot"});
  Peer peer(server, "#echo");

  EXPECT_TRUE(peer.SayUntil("#echo", "!echo hello there", "packet.privmsg", "echobot", "hello there")) << bot.Stderr();
  EXPECT_TRUE(peer.SayUntil("echobot", "!echo just us", "packet.privmsg", "echobot", "just us"));

  bot.Signal(SIGTERM);
  EXPECT_EQ(bot.Wait(10s), 0) << bot.Stderr();
  auto quit = peer.recorder.Next("packet.quit", slow);
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->Nick, "echobot");
  EXPECT_EQ(quit->Text, "Goodbye");
}

TEST(Examples, LoggerWritesAChannelMessageAsOneLineOfJson) {
  testing::InspIRCd server;
  testing::Process logger({LOGGER_PATH, server.Address(), "#log", "logger"});
  Peer peer(server, "#log");
  // Messages before the logger has joined go unlogged: say it until a line comes.
  const auto deadline = std::chrono::steady_clock::now() + slow;
  bool logged = false;
  while (!logged && std::chrono::steady_clock::now() < deadline) {
    peer.client->Say("#log", "a <b> & \"c\" \xff");
    logged = logger.WaitStdout("\n", 1, 500ms);
  }
  ASSERT_TRUE(logged) << logger.Stderr();

  const std::string out = logger.Stdout();
  const std::string line = out.substr(0, out.find('\n'));
  testing::JsonChecker json;
  EXPECT_TRUE(json.Check(line)) << json.Error() << ": " << line;
  EXPECT_NE(line.find(R"("channel":"#log","nick":"peer","kind":"privmsg")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("text":"a \u003cb\u003e \u0026 \"c\" \ufffd")"), std::string::npos) << line;

  logger.Signal(SIGINT);
  EXPECT_EQ(logger.Wait(10s), 0) << logger.Stderr();
}

TEST(Examples, MultiClientBringsEveryClientToReadyAndQuitsThemAllOnSigterm) {
  constexpr std::size_t count = 5;
  testing::InspIRCd server;
  // The peer is in the channel first, so that it sees every client's JOIN.
  Peer peer(server, "#multi");
  std::shared_ptr<Event> join;
  while ((join = peer.recorder.Next("packet.join", slow)) && join->Nick != "peer") {
  }
  ASSERT_TRUE(join) << "the peer never joined";

  testing::Process multi({MULTI_CLIENT_PATH, server.Address(), "#multi", std::to_string(count), "multi"});
  ASSERT_TRUE(multi.WaitStdout(" ready\n", count, slow)) << multi.Stdout() << multi.Stderr();
  const std::string out = multi.Stdout();
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_NE(out.find("multi" + std::to_string(i) + " ready\n"), std::string::npos) << out;
  }
  std::set<std::string> joined;
  while (joined.size() < count) {
    auto e = peer.recorder.Next("packet.join", slow);
    if (!e) break;
    joined.insert(e->Nick);
  }
  EXPECT_EQ(joined.size(), count) << "joined: " << ::testing::PrintToString(joined);

  multi.Signal(SIGTERM);
  EXPECT_EQ(multi.Wait(20s), 0) << multi.Stderr();
  std::set<std::string> quit;
  while (quit.size() < count) {
    auto e = peer.recorder.Next("packet.quit", slow);
    if (!e) break;
    EXPECT_EQ(e->Text, "Goodbye") << e->Nick;
    quit.insert(e->Nick);
  }
  EXPECT_EQ(quit, joined);
}

TEST(Examples, EmbedderRunsTwoClientsOnItsOwnIoContextAndEndsCleanlyOnSigterm) {
  testing::InspIRCd server;
  Peer peer(server, "#embed");
  std::shared_ptr<Event> join;
  while ((join = peer.recorder.Next("packet.join", slow)) && join->Nick != "peer") {
  }
  ASSERT_TRUE(join) << "the peer never joined";

  testing::Process embedder({EMBEDDER_PATH, server.Address(), "#embed", "embed"});
  ASSERT_TRUE(embedder.WaitStdout(" ready\n", 2, slow)) << embedder.Stdout() << embedder.Stderr();
  std::set<std::string> joined;
  while (joined.size() < 2) {
    auto e = peer.recorder.Next("packet.join", slow);
    if (!e) break;
    joined.insert(e->Nick);
  }
  EXPECT_EQ(joined, (std::set<std::string>{"embed0", "embed1"}));

  embedder.Signal(SIGTERM);
  EXPECT_EQ(embedder.Wait(10s), 0) << embedder.Stderr();
  const std::string out = embedder.Stdout();
  EXPECT_NE(out.find("embed0 ended\n"), std::string::npos) << out;
  EXPECT_NE(out.find("embed1 ended\n"), std::string::npos) << out;
  std::set<std::string> quit;
  while (quit.size() < 2) {
    auto e = peer.recorder.Next("packet.quit", slow);
    if (!e) break;
    EXPECT_EQ(e->Text, "Goodbye") << e->Nick;
    quit.insert(e->Nick);
  }
  EXPECT_EQ(quit, joined);
}

#else
TEST(Examples, Skipped) { GTEST_SKIP() << "built without the examples (IRC_BUILD_EXAMPLES=OFF)"; }
#endif

}  // namespace
}  // namespace irc
