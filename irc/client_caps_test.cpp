// Capability negotiation against a scripted loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "irc/client.hpp"
#include "irc/testing/client_harness.hpp"
#include "irc/testing/event_recorder.hpp"
#include "irc/testing/fake_clock.hpp"
#include "irc/testing/script_server.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;

// The order of the languages matters: it is the client's preference, and the cases below expect
// the choice to follow it.
Config testConfig() {
  Config c;
  c.Nick = "Test";
  c.User = "test";
  c.RealName = "...";
  c.Languages = {"no_NB", "no", "en_US", "en"};
  return c;
}

struct Harness : testing::ClientHarness {
  explicit Harness(Config cfg = testConfig()) : ClientHarness(std::move(cfg)) {}
  // Without a password the client opens with three lines. Reading them here keeps them out of the
  // replies that Exchange compares.
  void Connect() { ASSERT_EQ(ClientHarness::Connect().size(), 3u); }
  // Sends each server line and expects exactly the client's replies to it.
  void Exchange(const std::vector<std::pair<std::string, std::vector<std::string>>>& steps) {
    for (const auto& [line, replies] : steps) {
      SCOPED_TRACE(line);
      server.SendLine(line);
      EXPECT_EQ(server.ReadLines(replies.size()), replies);
      // ReadLines takes only as many lines as are expected, so this second check is what catches a
      // reply too many, above all for steps that expect none.
      EXPECT_EQ(Answers(), std::vector<std::string>{});
    }
  }
  void BecomeReady() {
    server.SendLine(":irc.test 001 Test :Welcome");
    // The welcome makes the client send this WHO. It must be read here, or the next Exchange would
    // take it for a reply.
    ASSERT_EQ(server.ReadLine(), "WHO Test");
    // 422 stands in for the message of the day and ends the server's greeting, after which the
    // client counts as ready.
    server.SendLine(":irc.test 422 Test :MOTD File is missing");
    ASSERT_TRUE(rec.Next("hook.ready"));
  }
};

using Steps = std::vector<std::pair<std::string, std::vector<std::string>>>;

TEST(Caps, Exchanges) {
  struct Case {
    std::string name;
    Steps steps;
  };
  // Each step pairs a server line with the replies it must cause. A "*" before the list says that
  // more follows, so the request waits for the last line and covers both. Capabilities the client
  // doesn't support, such as foo, are left out, and one already requested is not requested again:
  // after "NEW :away-notify", "NEW :away-notify=1" gets no answer. Subcommands are case-sensitive,
  // so "ls" is ignored.
  const std::vector<Case> cases{
      {"supported caps in server order",
       {{"CAP * LS :multi-prefix sasl server-time", {"CAP REQ :multi-prefix server-time"}}}},
      {"listing over two lines",
       {{"CAP * LS * :multi-prefix", {}}, {"CAP * LS :away-notify", {"CAP REQ :multi-prefix away-notify"}}}},
      {"listing over two lines without colons",
       {{"CAP * LS * multi-prefix", {}}, {"CAP * LS away-notify", {"CAP REQ :multi-prefix away-notify"}}}},
      {"nothing supported", {{"CAP * LS :sasl foo", {"CAP END"}}}},
      {"empty listing", {{"CAP * LS :", {"CAP END"}}}},
      {"values, and a token without a name",
       {{"CAP * LS :=server-time sasl=PLAIN,EXTERNAL cap-notify", {"CAP REQ :cap-notify"}}}},
      {"ACK before readiness ends the negotiation once",
       {{"CAP * LS :multi-prefix server-time", {"CAP REQ :multi-prefix server-time"}},
        {"CAP * ACK :multi-prefix server-time", {"CAP END"}}}},
      {"ACK without colon",
       {{"CAP * LS server-time", {"CAP REQ :server-time"}}, {"CAP * ACK server-time", {"CAP END"}}}},
      {"NAK re-requests the rest",
       {{"CAP * LS :multi-prefix server-time", {"CAP REQ :multi-prefix server-time"}},
        {"CAP * NAK :server-time", {"CAP REQ :multi-prefix"}}}},
      {"NAK of the only cap",
       {{"CAP * LS :server-time", {"CAP REQ :server-time"}}, {"CAP * NAK :server-time", {"CAP REQ :"}}}},
      {"NAK without colon",
       {{"CAP * LS :multi-prefix server-time", {"CAP REQ :multi-prefix server-time"}},
        {"CAP * NAK multi-prefix", {"CAP REQ :server-time"}}}},
      {"NEW requests supported caps only",
       {{"CAP Test NEW :away-notify foo", {"CAP REQ :away-notify"}},
        {"CAP Test NEW :foo", {}},
        {"CAP Test NEW :away-notify=1", {}},
        {"CAP Test NEW chghost", {"CAP REQ :chghost"}}}},
      {"unknown subcommand", {{"CAP * LIST :server-time", {}}, {"CAP * ls :server-time", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, because requests made in one would change the replies in the
    // next.
    Harness h;
    h.Connect();
    h.Exchange(c.steps);
  }
}

TEST(Caps, AckEnablesAndDelDisables) {
  Harness h;
  h.Connect();
  h.Exchange({{"CAP * LS :multi-prefix server-time away-notify", {"CAP REQ :multi-prefix server-time away-notify"}},
              {"CAP * ACK :multi-prefix server-time away-notify ", {"CAP END"}}});
  EXPECT_TRUE(h.client->CapEnabled("multi-prefix"));
  EXPECT_TRUE(h.client->CapEnabled("server-time"));
  EXPECT_TRUE(h.client->CapEnabled("away-notify"));
  // A trailing space names no capability.
  EXPECT_FALSE(h.client->CapEnabled(""));
  // The list comes sorted by name, not in the order in which the server acknowledged it.
  EXPECT_EQ(h.client->State().Caps, (std::vector<std::string>{"away-notify", "multi-prefix", "server-time"}));

  // DEL works with and without the colon and needs no reply; what it doesn't name stays enabled.
  h.Exchange({{"CAP Test DEL :away-notify", {}}, {"CAP Test DEL server-time", {}}});
  EXPECT_FALSE(h.client->CapEnabled("away-notify"));
  EXPECT_FALSE(h.client->CapEnabled("server-time"));
  EXPECT_TRUE(h.client->CapEnabled("multi-prefix"));
}

TEST(Caps, ListingValuesAreKept) {
  Harness h;
  h.Connect();
  // The values of sasl and foo are kept although neither is requested. The request joins
  // draft/languages from the first line with cap-notify from the second, both without their
  // values.
  h.Exchange({{"CAP * LS * :sasl=PLAIN,EXTERNAL foo=1 draft/languages=2,en", {}},
              {"CAP * LS :sasl foo=2 cap-notify=", {"CAP REQ :draft/languages cap-notify"}}});
  EXPECT_EQ(h.client->CapData("sasl"), "PLAIN,EXTERNAL");  // a bare name keeps the value
  EXPECT_EQ(h.client->CapData("foo"), "2");                // a later value replaces it
  EXPECT_EQ(h.client->CapData("draft/languages"), "2,en");
  EXPECT_EQ(h.client->CapData("cap-notify"), "");
}

TEST(Caps, AckAfterReadinessSendsNothing) {
  Harness h;
  h.Connect();
  h.BecomeReady();
  // The same ACK is answered with CAP END during registration. Once the client is ready there is
  // no negotiation left to end, so it only enables the capabilities.
  h.Exchange({{"CAP Test NEW :multi-prefix server-time", {"CAP REQ :multi-prefix server-time"}},
              {"CAP Test ACK :multi-prefix server-time", {}}});
  EXPECT_TRUE(h.client->CapEnabled("multi-prefix"));
  EXPECT_TRUE(h.client->CapEnabled("server-time"));
}

TEST(Caps, ReconnectionEmptiesEnabledAndRequestsWhatTheNewServerOffers) {
  Harness h;
  h.Connect();
  h.Exchange({{"CAP * LS :multi-prefix server-time", {"CAP REQ :multi-prefix server-time"}},
              {"CAP * ACK :multi-prefix server-time", {"CAP END"}}});
  h.server.Close();
  // Waits until the client has noticed the loss; connecting earlier could meet the old connection.
  ASSERT_TRUE(h.rec.Next("client.disconnect"));
  h.Connect();
  // Checked before the new server has listed anything, so the old set must have been emptied by
  // the reconnection itself.
  EXPECT_FALSE(h.client->CapEnabled("multi-prefix"));
  // server-time is requested again although the old connection had it, and multi-prefix is not,
  // because this server doesn't offer it.
  h.Exchange({{"CAP * LS :server-time away-notify", {"CAP REQ :server-time away-notify"}}});
}

TEST(Caps, Languages) {
  struct Case {
    std::string advertised;
    std::vector<std::string> configured;
    std::vector<std::string> replies;
  };
  const std::vector<std::string> norwegian{"no_NB", "no", "en_US", "en"};
  // The advertised value is a count followed by languages, some marked "~". The choice goes
  // through the configured list, ignores case and answers in the configured spelling. For
  // "5,en,NO,~EN_us", no_NB is not offered, then no, en_US and en match, giving "LANGUAGE no en_US
  // en". With "1,EN,no" the limit ends the choice after no. A negative or unreadable count, or no
  // match, sends no LANGUAGE at all.
  const std::vector<Case> cases{
      {"2,en,~nb,de", norwegian, {"LANGUAGE en", "CAP END"}},
      {"1,EN,no", norwegian, {"LANGUAGE no", "CAP END"}},
      {"5,en,NO,~EN_us", norwegian, {"LANGUAGE no en_US en", "CAP END"}},
      {"+1,en", norwegian, {"LANGUAGE en", "CAP END"}},
      {"0,en,no", norwegian, {"LANGUAGE no", "CAP END"}},         // the count is checked after each choice
      {"3,en,en", {"en"}, {"LANGUAGE en en", "CAP END"}},         // listed twice, chosen twice
      {"1,STRASSE", {"straße"}, {"LANGUAGE straße", "CAP END"}},  // full Unicode case folding
      {"-1,en,no", norwegian, {"CAP END"}},
      {"x,en", norwegian, {"CAP END"}},
      {"", norwegian, {"CAP END"}},
      {"2,de,fr", norwegian, {"CAP END"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.advertised);
    Config cfg = testConfig();
    cfg.Languages = c.configured;
    Harness h(cfg);
    h.Connect();
    // LANGUAGE has to come before CAP END, and only after the ACK, so both are expected as replies
    // to the second step.
    h.Exchange({{"CAP * LS :draft/languages=" + c.advertised, {"CAP REQ :draft/languages"}},
                {"CAP * ACK :draft/languages", c.replies}});
    // Holds for the cases without a LANGUAGE line too: the capability is enabled by the ACK,
    // whatever the advertised list contains.
    EXPECT_TRUE(h.client->CapEnabled("draft/languages"));
  }
}

}  // namespace
}  // namespace irc
