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

// The key the client rejoins a channel with is the one the modes it saw
// left: a "+k" sets it, a "-k" forgets it, whatever comes before them in the
// mode text; a key hidden as "*" is none.
TEST(ChannelKeys, RejoinWithTheKeyTheModesLeft) {
  const struct {
    std::string name;
    std::vector<std::string> lines;
    std::string rejoin;
  } cases[] = {
      {"+k", {":op!o@h MODE #k +k sesame"}, "JOIN #k sesame"},
      {"+lk", {":op!o@h MODE #k +lk 10 sesame"}, "JOIN #k sesame"},
      {"-o+k", {":op!o@h MODE #k -o+k Test sesame"}, "JOIN #k sesame"},
      {"324", {":irc.test 324 Test #k +nkt sesame"}, "JOIN #k sesame"},
      {"+k then -k", {":op!o@h MODE #k +k sesame", ":op!o@h MODE #k -k sesame"}, "JOIN #k"},
      {"+k then -k with a hidden key", {":op!o@h MODE #k +k sesame", ":op!o@h MODE #k -k *"}, "JOIN #k"},
      {"-k+k", {":op!o@h MODE #k +k old", ":op!o@h MODE #k -k+k old new"}, "JOIN #k new"},
      {"+k-k", {":op!o@h MODE #k +k-k new new"}, "JOIN #k"},
      {"a new key", {":op!o@h MODE #k +k old", ":op!o@h MODE #k +k new"}, "JOIN #k new"},
      {"-k alone", {":op!o@h MODE #k -k sesame"}, "JOIN #k"},
      {"a key hidden as *", {":irc.test 324 Test #k +k *"}, "JOIN #k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tap tap;
    tap.Feed(":irc.test 001 Test :Welcome");
    tap.Feed(":irc.test 005 Test CHANTYPES=# PREFIX=(ov)@+ CHANMODES=beI,k,l,imnpst :are supported");
    tap.Feed(":Test!t@h JOIN #k");
    tap.Feed(":irc.test 353 Test = #k :@Test");
    for (const auto& l : c.lines) EXPECT_EQ(tap.Feed(l), std::vector<std::string>{}) << l;
    EXPECT_EQ(tap.Feed(":irc.test 376 Test :End of MOTD"), std::vector<std::string>{c.rejoin});
  }
}

// A line without a source is nobody's: not the client's own, and no other
// user's either. Servers send notices without one before registering.
TEST(NoSource, ALineWithoutASourceIsNobodys) {
  const struct {
    std::string line;
    std::string event;
    std::vector<std::string> targets;  // of the event; empty: not checked
  } cases[] = {
      {"PRIVMSG Test :hello", "packet.privmsg", {"status:Status"}},
      {"NOTICE Test :*** Looking up your hostname", "packet.notice", {"status:Status"}},
      {"NOTICE * :*** Checking ident", "packet.notice", {"status:Status"}},
      // With CTCP replies on there is nobody to answer.
      {"PRIVMSG Test :\001VERSION\001", "ctcp.version", {"status:Status"}},
      {"PART #c", "packet.part", {"channel:#c"}},
      {"QUIT :gone", "packet.quit", {}},
      {"NICK other", "packet.nick", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Config config = testing::TestConfig();
    config.CTCPReplies = true;
    Tap tap(config);
    tap.Feed(":irc.test 001 Test :Welcome");
    tap.Feed(":irc.test 005 Test CHANTYPES=# PREFIX=(ov)@+ :are supported");
    tap.Feed(":Test!t@h JOIN #c");
    tap.Feed(":irc.test 353 Test = #c :Test alice");
    tap.Feed(":irc.test 366 Test #c :End of /NAMES list.");
    EXPECT_EQ(tap.Feed(c.line), std::vector<std::string>{});
    if (!c.targets.empty()) {
      EXPECT_EQ(tap.TargetsOf(c.event), c.targets);
    }
    // The client is who it was, where it was, and talks to nobody new.
    EXPECT_EQ(tap.client->Nick(), "Test");
    auto ch = tap.client->Channel("#c");
    ASSERT_TRUE(ch);
    EXPECT_TRUE(ch->UserList().Has("Test"));
    EXPECT_TRUE(ch->UserList().Has("alice"));
    EXPECT_FALSE(ch->Parted());
    for (const auto& t : tap.client->State().Targets) EXPECT_NE(t.Kind, "query") << t.Name;
  }
}

}  // namespace
}  // namespace irc::detail
