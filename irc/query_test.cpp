/*
 * Checks how a query follows its peer by parsing raw server lines and handing them straight to
 * Query::Handle, with no connection involved. The client is needed because a nick change reaches
 * back into its core. Only the rename test adds the query to the client; the others look at the
 * query's own copy of the peer or at its serialized state.
 */
#include "irc/query.hpp"

#include <gtest/gtest.h>

#include "irc/client.hpp"
#include "irc/json/writer.hpp"
#include "irc/status.hpp"

namespace irc {
namespace {

class QueryTest : public ::testing::Test {
 protected:
  void TearDown() override { root->Cancel(); }

  std::shared_ptr<Query> MakeQuery() {
    list::User peer;
    peer.Nick = "alice";
    peer.User = "a";
    peer.Host = "a.example";
    return std::make_shared<Query>(peer);
  }

  // Returns void because ASSERT_FALSE leaves the function with a plain return; a line that fails
  // to parse never reaches the query.
  void Feed(Query& q, std::string_view line) {
    Event e;
    ASSERT_FALSE(ParsePacket(line, e)) << line;
    q.Handle(e, *client);
  }

  ContextPtr root = Context::Background();
  std::shared_ptr<Client> client = New(root, Config{});
};

TEST_F(QueryTest, FollowsNickAndKeepsItsID) {
  auto q = MakeQuery();
  auto [id, err] = client->AddTarget(q);
  ASSERT_FALSE(err);
  Feed(*q, ":alice!a@a.example NICK alicia");
  EXPECT_EQ(q->Name(), "alicia");
  EXPECT_EQ(client->Query("alice"), nullptr);
  EXPECT_EQ(client->Query("alicia"), q);
  auto state = client->State();
  // The query sits at index 1, since the client already holds one target of its own.
  ASSERT_EQ(state.Targets.size(), 2u);
  EXPECT_EQ(state.Targets[1].ID, id);
  EXPECT_EQ(state.Targets[1].Name, "alicia");
}

TEST_F(QueryTest, AccountLogsInAndOut) {
  auto q = MakeQuery();
  Feed(*q, ":alice!a@h ACCOUNT alice_acct");
  EXPECT_EQ(q->User().Account, "alice_acct");
  Feed(*q, ":alice!a@h ACCOUNT *");
  EXPECT_EQ(q->User().Account, "");
  Feed(*q, ":alice!a@h ACCOUNT :again");
  EXPECT_EQ(q->User().Account, "again");
  // With no parameter at all the account is cleared, just as "*" clears it.
  Feed(*q, ":alice!a@h ACCOUNT");
  EXPECT_EQ(q->User().Account, "");
}

TEST_F(QueryTest, ChghostSetsBothEvenWhenOneIsMissing) {
  auto q = MakeQuery();
  Feed(*q, ":alice!a@h CHGHOST newuser new.example");
  EXPECT_EQ(q->User().User, "newuser");
  EXPECT_EQ(q->User().Host, "new.example");
  Feed(*q, ":alice!a@h CHGHOST :only");
  EXPECT_EQ(q->User().User, "only");
  EXPECT_EQ(q->User().Host, "");
}

TEST_F(QueryTest, OtherEventsChangeNothing) {
  auto q = MakeQuery();
  Feed(*q, ":alice!a@h AWAY :gone");
  Feed(*q, ":alice!a@h QUIT :bye");
  Feed(*q, ":alice!a@h PRIVMSG Test :hi");
  auto u = q->User();
  EXPECT_EQ(u.Nick, "alice");
  EXPECT_EQ(u.Away, "");
  EXPECT_EQ(u.Host, "a.example");
}

TEST_F(QueryTest, SnapshotsHoldExactlyThePeer) {
  auto state = MakeQuery()->State();
  EXPECT_EQ(state.ID, "");
  EXPECT_EQ(state.Kind, "query");
  EXPECT_EQ(state.Name, "alice");
  ASSERT_EQ(state.Users.size(), 1u);
  std::string out;
  json::Writer w(out);
  state.WriteJSON(w);
  // Empty modes and prefixes are still written, while the empty away text and account are left
  // out.
  EXPECT_EQ(out, R"({"id":"","kind":"query","name":"alice","users":[{"nick":"alice","user":"a","host":"a.example",)"
                 R"("modes":"","prefixes":"","prefixedNick":""}]})");

  std::string status;
  json::Writer ws(status);
  Status().State().WriteJSON(ws);
  EXPECT_EQ(status, R"({"id":"","kind":"status","name":"Status"})");
}

}  // namespace
}  // namespace irc
