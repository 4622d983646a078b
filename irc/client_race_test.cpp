// Snapshots and lookups from another thread while the event loop routes a
// flood of channel events. Meant for ThreadSanitizer (-DIRC_SANITIZE=thread).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "irc/client.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;

Event Parse(const std::string& line) {
  Event e;
  EXPECT_FALSE(ParsePacket(line, e)) << line;
  return e;
}

TEST(ClientRace, SnapshotsAndLookupsWhileEventsAreRouted) {
  Config config;
  config.Nick = "Test";
  auto root = Context::Background();
  auto client = New(root, config);
  client->ISupport().Set("CHANTYPES", "#");
  client->ISupport().Set("PREFIX", "(ov)@+");
  client->ISupport().Set("CHANMODES", "beI,k,l,imnpst");
  // There is no connection, so the server's settings are set by hand above and 001 is fed in to
  // make the client know itself as Test. Waiting for it ensures that the first JOIN below counts
  // as its own.
  ASSERT_TRUE(client->Emit(Parse(":irc.test 001 Test :Welcome"))->WaitFor(5s));

  std::atomic<bool> done{false};
  std::atomic<long> snapshots{0};
  std::jthread reader([&] {
    while (!done.load()) {
      ClientState s = client->State();
      std::string json;
      s.MarshalJSON(json, 4);
      // The channel comes and goes while this runs: the lookup may find nothing, and the shared
      // pointer keeps a found one alive even if a PART removes it meanwhile.
      if (auto ch = client->Channel("#c1")) {
        for (const auto& u : ch->UserList().Users()) (void)u.PrefixedNick;
        (void)ch->UserList().Has("n3");
      }
      if (auto q = client->Query("n1")) (void)q->User();
      (void)client->Target("query", "renamed1");
      (void)client->Nick();
      snapshots.fetch_add(1);
    }
  });

  ContextPtr last;
  for (int round = 0; round < 300; ++round) {
    const std::string c = "#c" + std::to_string(round % 3);
    const std::string n = "n" + std::to_string(round % 7);
    // Round 8 works on #c2 and n1. In the MODE line +o takes the nick, -v takes n1 and +l takes 5.
    for (const std::string& line : {
             ":Test!t@h JOIN " + c,
             ":irc.test 353 Test = " + c + " :Test @n0 +n1 n2 n3",
             ":irc.test 366 Test " + c + " :End",
             ":" + n + "!u@h JOIN " + c + " acct :Real",
             ":op!o@h MODE " + c + " +o-v+l " + n + " n1 5",
             ":" + n + "!u@h PRIVMSG " + c + " :hello",
             ":" + n + "!u@h PRIVMSG Test :private",
             ":" + n + "!u@h AWAY :away",
             ":" + n + "!u@h NICK renamed" + std::to_string(round % 7),
             ":renamed" + std::to_string(round % 7) + "!u@h NICK " + n,
             ":" + n + "!u@h CHGHOST newu newh",
             ":" + n + "!u@h QUIT :bye",
             ":Test!t@h PART " + c,
         }) {
      last = client->Emit(Parse(line));
    }
  }
  // Events are handled in the order emitted, so waiting for the last one covers them all.
  ASSERT_TRUE(last->WaitFor(60s));
  // The reader loops until this is set, so it must come before the join.
  done = true;
  reader.join();
  EXPECT_GT(snapshots.load(), 0);
  // Every channel was left again; the queries stay.
  auto s = client->State();
  for (const auto& t : s.Targets) EXPECT_NE(t.Kind, "channel") << t.Name;
  root->Cancel();
}

}  // namespace
}  // namespace irc
