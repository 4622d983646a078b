// The protocol reactions fed server lines directly, with the lines they send
// read off a tap instead of a socket.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "irc/client.hpp"
#include "irc/core.hpp"
#include "irc/testing/client_harness.hpp"

namespace irc::detail {
namespace {

// A client without a socket: lines fed in, the lines it sends and the targets
// of the events it handles read off.
struct Tap {
  explicit Tap(Config config = testing::TestConfig()) {
    Hooks hooks;
    hooks.clock = std::make_shared<testing::FakeClock>();
    client = New(Context::Background(), std::move(config), hooks);
    client->AddHandler([this](Event& e, Client&) {
      std::lock_guard lk(mutex);
      targets[e.Name()] = testing::AttachedTargets(e);
    });
    ClientAccess::Core(*client).SetWire([this](std::string_view line) {
      std::lock_guard lk(mutex);
      sent.emplace_back(line);
    });
  }
  // Feeds one line and returns what the client sent in answer.
  std::vector<std::string> Feed(std::string_view line) {
    ClientAccess::Core(*client).Feed(line);
    std::lock_guard lk(mutex);
    return std::exchange(sent, {});
  }
  // The targets of the last event of that name.
  std::vector<std::string> TargetsOf(const std::string& name) {
    std::lock_guard lk(mutex);
    return targets[name];
  }
  std::mutex mutex;
  std::vector<std::string> sent;
  std::map<std::string, std::vector<std::string>> targets;
  std::shared_ptr<Client> client;
};

struct Protocol : ::testing::Test, Tap {};

TEST_F(Protocol, ReactionsByLine) {
  const struct {
    std::string_view line;
    std::vector<std::string> answer;
  } cases[] = {
      {"PING :abc", {"PONG :abc"}},
      {":irc.test CAP * LS :multi-prefix sasl unknown", {"CAP REQ :multi-prefix"}},
      {":irc.test CAP * ACK :multi-prefix", {"CAP END"}},
      {":irc.test 433 * Test :Nickname is already in use", {"NICK Test1"}},
      {":irc.test 433 * TEST1 :Nickname is already in use", {"NICK Test2"}},
      {":irc.test 001 Test2 :Welcome", {"WHO Test2"}},
      {":irc.test 433 Test2 Test3 :Nickname is already in use", {}},
      {":Test2!t@h JOIN #c", {}},
      {":irc.test 005 Test2 CHANTYPES=# :are supported", {}},
      // Readiness rejoins the channels the client has.
      {":irc.test 376 Test2 :End of MOTD", {"JOIN #c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c.line), c.answer) << c.line;
  EXPECT_EQ(client->Nick(), "Test2");
  EXPECT_TRUE(client->Ready());
  EXPECT_TRUE(client->CapEnabled("multi-prefix"));
  ASSERT_TRUE(client->Channel("#c"));
}

// One walk over a mode text pairs the arguments for the channel's members and
// for the key it is rejoined with. It starts as removing: "lk 10 secret"
// removes the limit (no argument) and the key (whose argument is "10"); a
// walk starting as adding would have given l "10" and k "secret".
TEST_F(Protocol, AModeTextWithoutASignStartsAsRemoving) {
  Feed(":irc.test 005 Test CHANTYPES=# CHANMODES=b,k,l,imnpst PREFIX=(ov)@+ :are supported");
  Feed(":irc.test 001 Test :Welcome");
  Feed(":Test!t@h JOIN #c");
  Feed(":irc.test 353 Test = #c :Test @alice bob");
  Feed(":irc.test 366 Test #c :End of /NAMES list.");
  Feed(":op!o@h MODE #c +k old");
  Feed(":op!o@h MODE #c lk 10 secret");
  // Without a sign the o takes alice's op, the v gives bob nothing to lose.
  Feed(":op!o@h MODE #c ov alice bob");
  EXPECT_EQ(Feed(":irc.test 376 Test :End of MOTD"), std::vector<std::string>{"JOIN #c"});
  const auto users = client->Channel("#c")->UserList();
  EXPECT_EQ(users.PrefixedNick("alice").value_or(""), "alice");
  EXPECT_EQ(users.PrefixedNick("bob").value_or(""), "bob");
}

// A CTCP request other than ACTION reaches the status target alone, sent to
// the client or to a channel, with or without a query for its sender, and
// opens no query; with replies on, one to the client is still answered.
TEST(CTCPRequests, ReachOnlyTheStatusTarget) {
  const struct {
    std::string_view request;
    std::string name;
    std::string reply;  // the start of the answer, when replies are on
  } requests[] = {
      {"\001VERSION\001", "ctcp.version", "NOTICE alice :\001VERSION "},
      {"\001PING 42\001", "ctcp.ping", "NOTICE alice :\001PING 42\001"},
      {"\001TIME\001", "ctcp.time", "NOTICE alice :\001TIME "},
      {"\001CLIENTINFO\001", "ctcp.clientinfo", "NOTICE alice :\001CLIENTINFO "},
  };
  for (const auto& r : requests) {
    for (bool replies : {false, true}) {
      for (std::string to : {"Test", "#c"}) {
        for (bool queryBefore : {false, true}) {
          const std::string what = std::string(r.request.substr(1, r.request.size() - 2)) + " to " + to +
                                   (replies ? ", replies on" : ", replies off") +
                                   (queryBefore ? ", a query open" : ", no query");
          Config config = testing::TestConfig();
          config.CTCPReplies = replies;
          Tap tap(config);
          tap.Feed(":irc.test 001 Test :Welcome");
          tap.Feed(":Test!t@h JOIN #c");
          if (queryBefore) tap.Feed(":alice!a@h PRIVMSG Test :hi");
          const auto sent = tap.Feed(":alice!a@h PRIVMSG " + to + " :" + std::string(r.request));
          EXPECT_EQ(tap.TargetsOf(r.name), std::vector<std::string>{"status:Status"}) << what;
          EXPECT_EQ(tap.client->Query("alice") != nullptr, queryBefore) << what;
          if (replies && to == "Test") {
            ASSERT_EQ(sent.size(), 1u) << what;
            EXPECT_EQ(sent[0].substr(0, r.reply.size()), r.reply) << what;
          } else {
            EXPECT_TRUE(sent.empty()) << what;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace irc::detail
