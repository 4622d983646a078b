// What real servers showed against a scripted loopback server: channels named
// in another letter case, host changes after registration, STATUSMSG, and
// the nick chain against truncating and case-folding servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "irc/client.hpp"
#include "irc/testing/client_harness.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Feeds server lines to a client that is connected to a scripted server, then checks which targets
// the resulting events attach to and what state the client holds. Most tests start from a client
// already registered as Test: a line goes in, the named event comes back, and channels, rosters,
// host or overhead are compared. The nick test drives its own harness instead, since there the
// registration exchange itself is examined. The ISUPPORT text below names neither CASEMAPPING nor
// STATUSMSG, so a test that needs one appends it, and the others exercise the client's behaviour
// without it.
constexpr std::string_view baseISupport = "CHANTYPES=# PREFIX=(ov)@+ CHANMODES=beI,k,l,imnpst";

// Registration finishes in the constructor, so a test can send channel traffic at once. gtest's
// ASSERT macros cannot be used in a constructor, so a failed registration is recorded and the test
// body still runs.
struct Registered : testing::ClientHarness {
  explicit Registered(std::string isupport = std::string(baseISupport)) { EXPECT_TRUE(Register("Test", isupport)); }
  std::vector<std::string> Attached(const Event& e) { return testing::AttachedTargets(e); }
  std::vector<std::string> Channels() {
    std::vector<std::string> out;
    for (const auto& t : client->State().Targets)
      if (t.Kind == "channel") out.push_back(t.Name);
    return out;
  }
  // An unknown channel and a channel without users both give an empty list. The lookup is by exact
  // name, so pass the spelling the channel was opened with.
  std::vector<std::string> Roster(std::string_view channel) {
    std::vector<std::string> out;
    if (auto ch = client->Channel(channel))
      for (const auto& u : ch->UserList().Users()) out.push_back(u.PrefixedNick);
    return out;
  }
};

// ---------------------------------------------------------------------------
// Channels in another letter case.

TEST(CaseVariants, TheServersSpellingLandsInTheChannelAsTyped) {
  Registered r;
  r.Line(":Test!t@h JOIN #CaseChan", "packet.join");
  auto names = r.Line(":irc.test 353 Test = #casechan :Test @alice", "packet.353");
  EXPECT_THAT(r.Attached(*names), ElementsAre("channel:#CaseChan"));
  r.Line(":irc.test 366 Test #casechan :End of /NAMES list.", "packet.366");
  // Test joined first and also stands first in the 353, yet alice is expected ahead of it: the
  // roster is not in order of arrival.
  EXPECT_THAT(r.Roster("#CaseChan"), ElementsAre("@alice", "Test"));
  auto msg = r.Line(":alice!a@h PRIVMSG #casechan :hello", "packet.privmsg");
  EXPECT_THAT(r.Attached(*msg), ElementsAre("channel:#CaseChan"));
  r.Line(":alice!a@h PART #casechan", "packet.part");
  EXPECT_THAT(r.Roster("#CaseChan"), ElementsAre("Test"));
  // The target keeps the name it was made with; the exact lookup stays exact.
  EXPECT_THAT(r.Channels(), ElementsAre("#CaseChan"));
  EXPECT_TRUE(r.client->Channel("#CaseChan"));
  EXPECT_FALSE(r.client->Channel("#casechan"));
  // Our own PART in the server's spelling leaves no stale target.
  r.Line(":Test!t@h PART #casechan", "packet.part");
  EXPECT_THAT(r.Channels(), ::testing::IsEmpty());
}

// Under rfc1459 the characters {}| are the lower case of []\, so #a[b] and #A{B} both fold to
// #a{b} and name one channel. Under ascii just A to Z fold, which leaves #a[b] and #a{b} distinct.
TEST(CaseVariants, AnOwnJoinInAnotherCaseFindsTheOpenChannel) {
  struct Case {
    std::string casemapping;  // empty: none named, rfc1459
    std::string open, echoed;
    std::vector<std::string> channels;  // after the echo
  } cases[] = {
      {"", "#chan", "#CHAN", {"#chan"}},
      {"", "#a[b]", "#A{B}", {"#a[b]"}},
      {"rfc1459", "#a[b]\\", "#A{B}|", {"#a[b]\\"}},
      {"ascii", "#chan", "#CHAN", {"#chan"}},
      // Under ascii, brackets are not letters: another channel.
      {"ascii", "#a[b]", "#A{B}", {"#a[b]", "#A{B}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.casemapping + " " + c.echoed);
    // The token is left out altogether for an empty casemapping, so those rows test the default
    // and not an empty value.
    Registered r(std::string(baseISupport) + (c.casemapping.empty() ? "" : " CASEMAPPING=" + c.casemapping));
    r.Line(":Test!t@h JOIN " + c.open, "packet.join");
    r.Line(":irc.test 353 Test = " + c.open + " :Test bob", "packet.353");
    // The channel just joined is the last target. Its ID is kept to tell a target that was reused
    // from one removed and made again under the same name.
    const std::string id = r.client->State().Targets.back().ID;
    auto join = r.Line(":Test!t@h JOIN " + c.echoed, "packet.join");
    EXPECT_THAT(r.Channels(), ElementsAreArray(c.channels));
    // One expected channel means the echo must resolve to the open one. The row with two channels
    // ends after the list check above.
    if (c.channels.size() == 1) {
      EXPECT_THAT(r.Attached(*join), ElementsAre("channel:" + c.open));
      EXPECT_EQ(r.client->State().Targets.back().ID, id);
      auto msg = r.Line(":bob!b@h PRIVMSG " + c.echoed + " :hi", "packet.privmsg");
      EXPECT_THAT(r.Attached(*msg), ElementsAre("channel:" + c.open));
    }
  }
}

// Queries keep exact names.
TEST(CaseVariants, QueriesStayExact) {
  Registered r;
  // Both messages are addressed to our own nick, so the query is named after the sender, in the
  // sender's spelling.
  r.Line(":bob!b@h PRIVMSG Test :one", "packet.privmsg");
  r.Line(":BOB!b@h PRIVMSG Test :two", "packet.privmsg");
  EXPECT_TRUE(r.client->Query("bob"));
  EXPECT_TRUE(r.client->Query("BOB"));
}

// ---------------------------------------------------------------------------
// Our host as others see it.

TEST(OwnHost, FollowsVisibleHostAndChghost) {
  Registered r;
  r.Line(":irc.test 352 Test * test real.example.org irc.test Test H :0 ...", "packet.352");
  // The overhead sums below subtract the length of this host, so the test stops here if the 352
  // did not set it.
  ASSERT_EQ(r.client->Host(), "real.example.org");
  // The baseline counts the user test (4) and the host real.example.org (16).
  const int before = r.client->PrivmsgOverhead("#c", false);

  r.Line(":irc.test 396 Test cloak.example :is now your displayed host", "packet.396");
  EXPECT_EQ(r.client->Host(), "cloak.example");
  // The host shrinks from 16 to 13 characters, so the overhead must fall by 3.
  EXPECT_EQ(r.client->PrivmsgOverhead("#c", false),
            before - int(std::string("real.example.org").size()) + int(std::string("cloak.example").size()));
  // A 396 addressed to someone else, or with no host, changes nothing.
  r.Line(":irc.test 396 Other elsewhere :is now your displayed host", "packet.396");
  // With the host absent, the trailing text stands in its place as the next parameter, and must
  // not be taken for one.
  r.Line(":irc.test 396 Test :is now your displayed host", "packet.396");
  EXPECT_EQ(r.client->Host(), "cloak.example");

  // CHGHOST carries a new user and a new host, so both must change, and the overhead with them.
  r.Line(":Test!test@cloak.example CHGHOST newuser a.much.longer.host.example", "packet.chghost");
  EXPECT_EQ(r.client->User(), "newuser");
  EXPECT_EQ(r.client->Host(), "a.much.longer.host.example");
  // User and host together grow from 4 + 16 = 20 to 7 + 26 = 33 characters, so the result is 13
  // above the baseline, whatever the 396 did in between.
  EXPECT_EQ(r.client->PrivmsgOverhead("#c", false), before -
                                                        int(std::string("test"
                                                                        "real.example.org")
                                                                .size()) +
                                                        int(std::string("newuser"
                                                                        "a.much.longer.host.example")
                                                                .size()));
  r.Line(":bob!b@h CHGHOST x y", "packet.chghost");
  EXPECT_EQ(r.client->Host(), "a.much.longer.host.example");
}

// ---------------------------------------------------------------------------
// STATUSMSG.

TEST(StatusMsg, MessagesToPrefixedChannelsReachTheChannel) {
  struct Case {
    std::string line, name;
    std::vector<std::string> attached;
  } cases[] = {
      {":alice!a@h PRIVMSG @#chan :ops only", "packet.privmsg", {"channel:#chan"}},
      {":alice!a@h NOTICE +#chan :voiced", "packet.notice", {"channel:#chan"}},
      {":alice!a@h PRIVMSG @#chan :\001ACTION nods\001", "ctcp.action", {"channel:#chan"}},
      // Not a prefix of STATUSMSG, or no channel of ours.
      {":alice!a@h PRIVMSG %#chan :halfops", "packet.privmsg", {"status:"}},
      {":alice!a@h PRIVMSG @#other :elsewhere", "packet.privmsg", {"status:"}},
  };
  Registered r(std::string(baseISupport) + " STATUSMSG=@+");
  r.Line(":Test!t@h JOIN #chan", "packet.join");
  for (const auto& c : cases) {
    auto e = r.Line(c.line, c.name);
    ASSERT_TRUE(e);
    std::vector<std::string> attached = r.Attached(*e);
    // An event attached to nothing and one attached to a status target count as the same outcome.
    // Both are reduced to a bare "status:", so the table need not know what follows the colon.
    if (attached.empty()) attached.push_back("status:");
    for (auto& a : attached)
      if (a.starts_with("status:")) a = "status:";
    EXPECT_THAT(attached, ElementsAreArray(c.attached)) << c.line;
    // The event keeps what it received.
    EXPECT_EQ(e->Arg(0), c.line.substr(c.line.find(' ', c.line.find(' ') + 1) + 1,
                                       c.line.find(' ', c.line.find(' ', c.line.find(' ') + 1) + 1) -
                                           c.line.find(' ', c.line.find(' ') + 1) - 1))
        << c.line;
  }
}

// PREFIX still lists @ here, which must not be enough: without STATUSMSG, @#chan may not be read
// as #chan.
TEST(StatusMsg, WithoutTheTokenTheTargetIsNoChannel) {
  Registered r;
  r.Line(":Test!t@h JOIN #chan", "packet.join");
  auto e = r.Line(":alice!a@h PRIVMSG @#chan :ops only", "packet.privmsg");
  for (const auto& a : r.Attached(*e)) EXPECT_NE(a, "channel:#chan");
}

// ---------------------------------------------------------------------------
// The nick chain during registration.

TEST(NickChain, RefusalsWalkTheChainOnce) {
  struct Case {
    std::string name;
    std::string nick;
    // Tried in order after the nick, passing over empty ones and those equal to the nick in any
    // letter case. Once they run out, the nick with a random number is next.
    std::vector<std::string> alts;
    std::vector<std::string> replies;  // one per NICK, in order; "" sends none
    // In the truncation rows the refusal shows 15 characters kept, so later candidates must fit
    // 15: alternative_nic, or ten characters of the nick plus the five digits 00042.
    std::vector<std::string> nicks;    // the NICK lines
  } cases[] = {
      {"433 in another letter case", "WREN", {"alt1"}, {"433 * wren"}, {"NICK WREN", "NICK alt1"}},
      {"432 and 436 count too",
       "Test",
       {"Alt1", "Alt2"},
       {"432 * Test", "436 * alt1"},
       {"NICK Test", "NICK Alt1", "NICK Alt2"}},
      {"truncated by the server",
       "abcdefghijklmnoXYZ",
       {"alt1", "alt2"},
       {"433 * abcdefghijklmno", "433 * alt1", "433 * alt2"},
       {"NICK abcdefghijklmnoXYZ", "NICK alt1", "NICK alt2", "NICK abcdefghij00042"}},
      {"later candidates shortened",
       "abcdefghijklmnoXYZ",
       {"alternative_nickname"},
       {"433 * abcdefghijklmno", "433 * alternative_nic"},
       {"NICK abcdefghijklmnoXYZ", "NICK alternative_nic", "NICK abcdefghij00042"}},
      {"an alternative equal to the nick", "Test", {"Test", "Alt"}, {"433 * Test"}, {"NICK Test", "NICK Alt"}},
      {"an alternative in another case", "Test", {"TEST", "Alt"}, {"433 * Test"}, {"NICK Test", "NICK Alt"}},
      {"an empty alternative", "Test", {"", "Alt"}, {"433 * Test"}, {"NICK Test", "NICK Alt"}},
      {"only empty alternatives", "Test", {"", ""}, {"433 * Test"}, {"NICK Test", "NICK Test00042"}},
      {"random attempts have no limit",
       "Test",
       {"Alt"},
       {"433 * Test", "433 * Alt", "433 * Test00042", "433 * Test00042"},
       {"NICK Test", "NICK Alt", "NICK Test00042", "NICK Test00042", "NICK Test00042"}},
      // A refusal naming a nick we did not just send: the chain by name.
      {"a refusal of a nick not sent", "Test", {"Alt1", "Alt2"}, {"433 * Alt1"}, {"NICK Test", "NICK Alt2"}},
      {"a refusal of a stranger", "Test", {"Alt1"}, {"433 * Other"}, {"NICK Test", "NICK Test00042"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = testing::TestConfig();
    cfg.Nick = c.nick;
    cfg.Alternatives = c.alts;
    Hooks hooks;
    // A fixed random value makes the generated nicks predictable: 42 appears as the suffix 00042,
    // and repeated attempts give the same nick.
    hooks.random = [] { return std::uint64_t{42}; };
    testing::ClientHarness h(cfg, hooks);
    // Without TLS, Connect can return before the server accepts, because the kernel completes the
    // TCP connection from the listen queue. No second thread is needed.
    ASSERT_FALSE(h.client->Connect(h.server.Address(), false));
    ASSERT_TRUE(h.server.Accept());
    std::vector<std::string> nicks;
    std::size_t replied = 0;
    while (auto line = h.server.ReadLine()) {
      if (!line->starts_with("NICK")) continue;
      nicks.push_back(*line);
      // Leaves the loop at the first NICK that has no reply left. Two replies therefore collect
      // three NICK lines.
      if (replied == c.replies.size() || c.replies[replied].empty()) break;
      h.server.SendLine(":irc.test " + c.replies[replied++] + " :Nickname is unavailable");
    }
    // Whatever the client sends in answer to the last refusal, up to a PING.
    for (const auto& line : h.Answers())
      if (line.starts_with("NICK")) nicks.push_back(line);
    // Order and count must both match, so a surplus NICK after the last refusal fails the row too.
    EXPECT_THAT(nicks, ElementsAreArray(c.nicks));
  }
}

}  // namespace
}  // namespace irc
