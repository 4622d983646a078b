#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "irc/client.hpp"
#include "irc/testing/client_harness.hpp"
#include "irc/testing/event_recorder.hpp"
#include "irc/testing/script_server.hpp"

namespace irc {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A client without a connection, registered as Test as far as it knows.
// Server lines are parsed and emitted as the reader would, one at a time.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    client->AddHandler(recorder.Handle());
    client->ISupport().Set("CHANTYPES", "#");
    client->ISupport().Set("PREFIX", "(ov)@+");
    client->ISupport().Set("CHANMODES", "beI,k,l,imnpst");
    Feed(":irc.test 001 Test :Welcome");
    ASSERT_EQ(client->Nick(), "Test");
  }
  void TearDown() override { root->Cancel(); }

  std::shared_ptr<Event> Feed(std::string_view line) {
    Event e;
    EXPECT_FALSE(ParsePacket(line, e)) << line;
    std::string name = e.Name();
    EXPECT_TRUE(client->Emit(std::move(e))->WaitFor(5s));
    return recorder.Next(name, 1s);
  }

  // "kind:name=id" of every target attached to an event, in order.
  static std::vector<std::string> Attached(const Event& e) {
    std::vector<std::string> out;
    for (const auto& t : e.Targets())
      out.push_back(std::string(t->Kind()) + ":" + t->Name() + "=" + e.TargetID(t.get()));
    return out;
  }

  std::string Ref(const TargetPtr& t) {
    for (const auto& ts : client->State().Targets) {
      if (ts.Kind == t->Kind() && ts.Name == t->Name()) return ts.Kind + ":" + ts.Name + "=" + ts.ID;
    }
    return "unregistered " + t->Name();
  }

  std::vector<std::string> Order() {
    std::vector<std::string> out;
    for (const auto& ts : client->State().Targets) out.push_back(ts.Name);
    return out;
  }

  std::shared_ptr<Channel> MakeChannel(std::string name) {
    return std::make_shared<Channel>(std::move(name), client->ISupport());
  }

  // Declared first so that it outlives the client's event loop.
  testing::EventRecorder recorder;
  ContextPtr root = Context::Background();
  std::shared_ptr<Client> client = New(root, testing::TestConfig());
};

bool IsID(const std::string& id) {
  return id.size() == 24 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(Registry, NewClientHoldsStatusAlone) {
  EXPECT_EQ(client->Target("status", "Status"), client->Status());
  EXPECT_THAT(Order(), ElementsAre("Status"));
  EXPECT_TRUE(IsID(client->State().Targets[0].ID));
}

TEST_F(Registry, ErrorsAreTheFixedValues) {
  auto a = MakeChannel("#a");
  auto [id, err] = client->AddTarget(a);
  EXPECT_FALSE(err);
  EXPECT_TRUE(IsID(id));
  EXPECT_EQ(client->AddTarget(a).second, ErrTargetAlreadyAdded);
  EXPECT_EQ(client->AddTarget(MakeChannel("#a")).second, ErrTargetConflict);
  EXPECT_EQ(ErrTargetConflict.Message(), "irc: target name and kind match existing target");

  // A query may share a channel's name.
  list::User peer;
  peer.Nick = "#a";
  EXPECT_FALSE(client->AddTarget(std::make_shared<Query>(peer)).second);

  EXPECT_EQ(client->RemoveTarget(client->Status()).second, ErrTargetIsStatus);
  EXPECT_EQ(client->RemoveTarget(MakeChannel("#a")).second, ErrTargetNotFound);
  EXPECT_EQ(client->RemoveTarget(a).first, id);
  EXPECT_EQ(client->RemoveTarget(a).second, ErrTargetNotFound);
  EXPECT_THAT(Order(), ElementsAre("Status", "#a"));  // the query
}

TEST_F(Registry, RemovalMovesTheLastTargetIntoTheGap) {
  auto a = MakeChannel("#a"), b = MakeChannel("#b"), c = MakeChannel("#c");
  client->AddTarget(a);
  std::string idB = client->AddTarget(b).first;
  std::string idC = client->AddTarget(c).first;
  client->RemoveTarget(a);
  EXPECT_THAT(Order(), ElementsAre("Status", "#c", "#b"));
  auto targets = client->State().Targets;
  EXPECT_EQ(targets[1].ID, idC);
  EXPECT_EQ(targets[2].ID, idB);
  client->RemoveTarget(b);
  EXPECT_THAT(Order(), ElementsAre("Status", "#c"));
}

TEST_F(Registry, LookupsAreExactInLetterCase) {
  auto lobby = MakeChannel("#Lobby");
  client->AddTarget(lobby);
  list::User peer;
  peer.Nick = "Alice";
  auto q = std::make_shared<Query>(peer);
  client->AddTarget(q);

  EXPECT_EQ(client->Channel("#Lobby"), lobby);
  EXPECT_EQ(client->Channel("#lobby"), nullptr);
  EXPECT_EQ(client->Query("Alice"), q);
  EXPECT_EQ(client->Query("alice"), nullptr);
  EXPECT_EQ(client->Target("channel", "#Lobby"), lobby);
  EXPECT_EQ(client->Target("query", "#Lobby"), nullptr);
  EXPECT_EQ(client->Channel("Alice"), nullptr);

  // Servers name a channel in the letter case they like: a message spelt
  // with other capitals still reaches the channel (rfc1459 casemapping).
  Feed(":Test!t@h JOIN #Lobby");
  auto e = Feed(":bob!b@h PRIVMSG #lobby :hi");
  ASSERT_TRUE(e);
  EXPECT_THAT(Attached(*e), ElementsAre(Ref(lobby)));
}

TEST_F(Registry, QuitReachesExactlyTheTargetsSharingTheUserInRegistryOrder) {
  for (const char* c : {"#a", "#b", "#c"}) Feed(std::string(":Test!t@h JOIN ") + c);
  Feed(":bob!b@h JOIN #a");
  Feed(":BOB!b@h JOIN #c");  // the list matches nicks in any letter case
  Feed(":bob!b@h PRIVMSG Test :hello");
  Feed(":carol!c@h PRIVMSG Test :hello");

  auto e = Feed(":bob!b@h QUIT :Quit: bye");
  ASSERT_TRUE(e);
  auto a = client->Channel("#a"), c = client->Channel("#c");
  EXPECT_THAT(Attached(*e), ElementsAre(Ref(a), Ref(c), Ref(client->Query("bob"))));
  EXPECT_FALSE(a->UserList().Has("bob"));
  EXPECT_FALSE(c->UserList().Has("bob"));
  EXPECT_TRUE(a->UserList().Has("Test"));
}

TEST_F(Registry, OwnAwayReachesStatusAndTheChannelsListingTheClient) {
  Feed(":Test!t@h JOIN #a");
  Feed(":Test!t@h JOIN #b");
  auto e = Feed(":Test!t@h AWAY :lunch");
  ASSERT_TRUE(e);
  EXPECT_THAT(Attached(*e), ElementsAre(Ref(client->Status()), Ref(client->Channel("#a")), Ref(client->Channel("#b"))));
  EXPECT_EQ(client->Channel("#a")->UserList().User("Test")->Away, "lunch");

  auto other = Feed(":zed!z@h AWAY :elsewhere");
  ASSERT_TRUE(other);
  // Nobody shares zed: the status target takes it as the last resort.
  EXPECT_THAT(Attached(*other), ElementsAre(Ref(client->Status())));
}

TEST_F(Registry, NickReachesChannelsUnderTheOldNickAndTheQueryFollows) {
  Feed(":Test!t@h JOIN #a");
  Feed(":bob!b@h JOIN #a");
  Feed(":bob!b@h PRIVMSG Test :hi");
  auto q = client->Query("bob");
  ASSERT_TRUE(q);
  auto e = Feed(":bob!b@h NICK robert");
  ASSERT_TRUE(e);
  EXPECT_EQ(Attached(*e).size(), 2u);
  EXPECT_EQ(client->Query("robert"), q);
  EXPECT_TRUE(client->Channel("#a")->UserList().Has("robert"));

  // The client's own NICK: status and channels see it under the old nick.
  auto own = Feed(":Test!t@h NICK Test2");
  ASSERT_TRUE(own);
  EXPECT_THAT(Attached(*own), ElementsAre(Ref(client->Status()), Ref(client->Channel("#a"))));
  EXPECT_EQ(client->Nick(), "Test2");
  EXPECT_TRUE(client->Channel("#a")->UserList().Has("Test2"));
}

// Removal of a channel the client has not left tells the server; a query's
// removal sends nothing. The lines go through the send queue.
TEST(RegistryWire, RemovingAChannelNotPartedQueuesPart) {
  testing::ScriptServer server;
  auto root = Context::Background();
  auto client = New(root, testing::TestConfig());
  ASSERT_FALSE(client->Connect(server.Address(), false));
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Register());
  while (server.ReadLine(300ms)) {
  }

  list::User peer;
  peer.Nick = "alice";
  auto q = std::make_shared<Query>(peer);
  client->AddTarget(q);
  client->RemoveTarget(q);
  EXPECT_TRUE(server.Silent(500ms));

  auto c = std::make_shared<Channel>("#c", client->ISupport());
  client->AddTarget(c);
  EXPECT_FALSE(client->RemoveTarget(c).second);
  auto line = server.ReadLine(3s);
  EXPECT_EQ(line.value_or("(nothing)"), "PART #c");
  root->Cancel();
}

}  // namespace
}  // namespace irc
