// The protocol reactions fed server lines directly, with the lines they send
// read off a tap instead of a socket.
#include <gtest/gtest.h>

#include <mutex>

#include "irc/client.hpp"
#include "irc/core.hpp"
#include "irc/testing/client_harness.hpp"

namespace irc::detail {
namespace {

struct Protocol : ::testing::Test {
  Protocol() {
    Hooks hooks;
    hooks.clock = std::make_shared<testing::FakeClock>();
    client = New(Context::Background(), testing::TestConfig(), hooks);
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
  std::mutex mutex;
  std::vector<std::string> sent;
  std::shared_ptr<Client> client;
};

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

}  // namespace
}  // namespace irc::detail
