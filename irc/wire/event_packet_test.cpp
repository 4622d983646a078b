/*
 * Checks ParsePacket against a table of lines written here, against events that are reused from
 * line to line, and against the public parser vectors read from YAML files. The tables and vectors
 * are passed to parameterized tests, which parse one line each and compare the event field by
 * field. Where the parser differs on purpose, a table of differences replaces the vector's
 * expected values before the comparison. A final test checks the number of vectors loaded, because
 * loading a missing file yields an empty list and not a failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <string>
#include <vector>

#include "irc/event.hpp"

namespace irc {
namespace {

using Tags = TagMap;
using Strings = std::vector<std::string>;

// One line and the event it must give. On success every field is compared, so a row that leaves a
// field out expects it to be empty. The initializers name their fields and must follow the order
// of declaration.
struct Case {
  std::string line = {};
  // When set, the only thing checked. A pointer: the error values are made
  // at start-up, after this table may have been.
  const Error* err = nullptr;
  std::string kind = {}, verb = {}, name = {}, nick = {}, user = {}, host = {};
  Strings args = {};
  std::string text = {};
  Tags tags = {};
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter, so a
// failing case is reported by its line.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class ParsePacketCases : public testing::TestWithParam<Case> {};

TEST_P(ParsePacketCases, Parses) {
  const Case& c = GetParam();
  Event e;
  Error err = ParsePacket(c.line, e);
  // An error row states no fields, so the test must stop here; going on would compare the event
  // with the row's empty defaults.
  if (c.err) {
    EXPECT_EQ(err, *c.err) << err.Message();
    return;
  }
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(e.Kind(), c.kind);
  EXPECT_EQ(e.Verb(), c.verb);
  EXPECT_EQ(e.Name(), c.name);
  EXPECT_EQ(e.Nick, c.nick);
  EXPECT_EQ(e.User, c.user);
  EXPECT_EQ(e.Host, c.host);
  EXPECT_EQ(e.Args, c.args);
  EXPECT_EQ(e.Text, c.text);
  EXPECT_EQ(e.Tags, c.tags);
  // The parser only clears the targets; a freshly parsed event has none.
  EXPECT_TRUE(e.Targets().empty());
}

// Some strings are written in two pieces because a hex escape takes every hex digit that follows:
// "\x01ACTION" in one piece would read the A and C as part of the escape. In the row with "Ping
// a\x01 b\x01" the parser drops the leading \x01 and the next one it finds, then splits at the
// first space, which leaves the verb "Ping" and the text "a b\x01" with its last mark.
const Case parseCases[] = {
    // Errors, in the order the parser meets them.
    {.line = "", .err = &ErrEmptyLine},
    {.line = "@a=b;c", .err = &ErrIncompletePacket},
    {.line = "@a=b ", .err = &ErrIncompletePacket},
    {.line = ":irc.example.net", .err = &ErrIncompletePrefix},
    {.line = "@a=b :irc.example.net", .err = &ErrIncompletePrefix},
    {.line = ":nick!user PRIVMSG #c :hi", .err = &ErrInvalidUserHost},
    {.line = ":nick!a!b@c PRIVMSG #c :hi", .err = &ErrInvalidUserHost},

    // Prefixes.
    {.line = ":nick!user@host PRIVMSG #chan :hello there",
     .kind = "packet",
     .verb = "PRIVMSG",
     .name = "packet.privmsg",
     .nick = "nick",
     .user = "user",
     .host = "host",
     .args = {"#chan"},
     .text = "hello there"},
    {.line = ":irc.example.net 001 me :Welcome",
     .kind = "packet",
     .verb = "001",
     .name = "packet.001",
     .nick = "irc.example.net",
     .args = {"me"},
     .text = "Welcome"},
    {.line = ":nick!user@host@more JOIN #c",
     .kind = "packet",
     .verb = "JOIN",
     .name = "packet.join",
     .nick = "nick",
     .user = "user",
     .host = "host",
     .args = {"#c"}},
    {.line = ":nick!user@host!x JOIN #c",
     .kind = "packet",
     .verb = "JOIN",
     .name = "packet.join",
     .nick = "nick",
     .user = "user",
     .host = "host",
     .args = {"#c"}},
    {.line = ":nick@host QUIT", .kind = "packet", .verb = "QUIT", .name = "packet.quit", .nick = "nick@host"},

    // Parameters.
    {.line = "PING :token", .kind = "packet", .verb = "PING", .name = "packet.ping", .text = "token"},
    {.line = "PING token", .kind = "packet", .verb = "PING", .name = "packet.ping", .args = {"token"}},
    {.line = "MODE #c  +o x", .kind = "packet", .verb = "MODE", .name = "packet.mode", .args = {"#c", "", "+o", "x"}},
    {.line = "PRIVMSG #c :a :b c :d",
     .kind = "packet",
     .verb = "PRIVMSG",
     .name = "packet.privmsg",
     .args = {"#c"},
     .text = "a :b c :d"},
    {.line = "PRIVMSG #c :", .kind = "packet", .verb = "PRIVMSG", .name = "packet.privmsg", .args = {"#c"}},
    {.line = "Cap * LS", .kind = "packet", .verb = "Cap", .name = "packet.cap", .args = {"*", "LS"}},
    {.line = "\xC3\x89T\xC3\x89 x",
     .kind = "packet",
     .verb = "\xC3\x89T\xC3\x89",
     .name = "packet.\xC3\xA9t\xC3\xA9",
     .args = {"x"}},

    // A message whose colon the server left out reads as if it were there.
    {.line = ":n!u@h PRIVMSG #c hello",
     .kind = "packet",
     .verb = "PRIVMSG",
     .name = "packet.privmsg",
     .nick = "n",
     .user = "u",
     .host = "h",
     .args = {"#c"},
     .text = "hello"},
    {.line = "NOTICE me hello",
     .kind = "packet",
     .verb = "NOTICE",
     .name = "packet.notice",
     .args = {"me"},
     .text = "hello"},
    {.line = "PRIVMSG me \x01VERSION\x01", .kind = "ctcp", .verb = "VERSION", .name = "ctcp.version", .args = {"me"}},
    {.line = "PRIVMSG #c a b", .kind = "packet", .verb = "PRIVMSG", .name = "packet.privmsg", .args = {"#c", "a", "b"}},
    {.line = "PRIVMSG #c", .kind = "packet", .verb = "PRIVMSG", .name = "packet.privmsg", .args = {"#c"}},
    {.line = "CAP me ACK server-time",
     .kind = "packet",
     .verb = "CAP",
     .name = "packet.cap",
     .args = {"me", "ACK", "server-time"}},

    // Tags.
    {.line = "@a=x\\sy\\:z\\\\w;b PING",
     .kind = "packet",
     .verb = "PING",
     .name = "packet.ping",
     .tags = {{"a", "x y;z\\w"}, {"b", ""}}},
    {.line = "@ PING", .kind = "packet", .verb = "PING", .name = "packet.ping", .tags = {{"", ""}}},
    {.line = "@a;;b= PING",
     .kind = "packet",
     .verb = "PING",
     .name = "packet.ping",
     .tags = {{"", ""}, {"a", ""}, {"b", ""}}},
    {.line = "@a=\\\\s\\r\\n\\x\\ PING",
     .kind = "packet",
     .verb = "PING",
     .name = "packet.ping",
     .tags = {{"a", "\\s\r\n\\x\\"}}},
    {.line = "@a=1;b=2;a=3;k\\s=v=w PING",
     .kind = "packet",
     .verb = "PING",
     .name = "packet.ping",
     .tags = {{"a", "3"}, {"b", "2"}, {"k\\s", "v=w"}}},

    // CTCP.
    {.line = "PRIVMSG #c :\x01"
             "ACTION waves hello\x01",
     .kind = "ctcp",
     .verb = "ACTION",
     .name = "ctcp.action",
     .args = {"#c"},
     .text = "waves hello"},
    {.line = "PRIVMSG #c :\x01"
             "ACTION waves hello",
     .kind = "ctcp",
     .verb = "ACTION",
     .name = "ctcp.action",
     .args = {"#c"},
     .text = "waves hello"},
    {.line = "NOTICE me :\x01VERSION\x01",
     .kind = "ctcp-reply",
     .verb = "VERSION",
     .name = "ctcp-reply.version",
     .args = {"me"}},
    {.line = "PRIVMSG #c :\x01", .kind = "ctcp", .verb = "", .name = "ctcp.", .args = {"#c"}},
    {.line = "PRIVMSG #c :\x01Ping a\x01 b\x01",
     .kind = "ctcp",
     .verb = "Ping",
     .name = "ctcp.ping",
     .args = {"#c"},
     .text = "a b\x01"},
    {.line = "privmsg #c :\x01"
             "ACTION x\x01",
     .kind = "packet",
     .verb = "privmsg",
     .name = "packet.privmsg",
     .args = {"#c"},
     .text = "\x01"
             "ACTION x\x01"},
};

// Each row becomes a test of its own, so one failing line does not keep the others from running.
INSTANTIATE_TEST_SUITE_P(Table, ParsePacketCases, testing::ValuesIn(parseCases));

// The parser resets everything in the event it fills, including the state of
// an event that went through the client.
TEST(ParsePacket, ReusesEventWithoutLeftovers) {
  Event e;
  // This line fills more than the next one does: three tags against one, four arguments against
  // one, and a prefix, a text and the kind "ctcp" besides. Whatever is not cleared or cut back
  // shows up below.
  ASSERT_FALSE(
      ParsePacket("@a=1;b=2;c=3 :n!u@h PRIVMSG #c x y z :\x01"
                  "ACTION hi\x01",
                  e));
  // No line sets these three; the parser has only to clear them.
  e.RenderTags["prefixedNick"] = "@n";
  e.PreventDefault();
  e.Hide();
  ASSERT_FALSE(ParsePacket("@b=9 PING one", e));
  EXPECT_EQ(e.Name(), "packet.ping");
  EXPECT_EQ(e.Tags, (Tags{{"b", "9"}}));
  // Arguments are overwritten in place and the list is then cut to the new count, so "#c" must
  // become "one" and the other three must go.
  EXPECT_EQ(e.Args, Strings{"one"});
  EXPECT_EQ(e.Nick, "");
  EXPECT_EQ(e.Host, "");
  EXPECT_EQ(e.Text, "");
  EXPECT_TRUE(e.RenderTags.empty());
  EXPECT_FALSE(e.PreventedDefault());
  EXPECT_FALSE(e.Hidden());

  // This fails after the nick "x" has been stored, so the next parse starts from an event left
  // half filled.
  ASSERT_EQ(ParsePacket(":x!y PING", e), ErrInvalidUserHost);
  ASSERT_FALSE(ParsePacket("PING", e));
  EXPECT_TRUE(e.Tags.empty());
  EXPECT_TRUE(e.Args.empty());
  EXPECT_EQ(e.Kind(), "packet");
}

// Consecutive lines usually carry the same tag keys; the values must still be
// this line's, and a line with more tags than usual must lose none.
TEST(ParsePacket, TagsAcrossLines) {
  // One event serves all the lines, since leftovers from the line before can only show in a reused
  // event.
  Event e;
  ASSERT_FALSE(ParsePacket("@time=1;msgid=a;account=x PING", e));
  // The same three keys in another order: a value stored by position alone would land under the
  // wrong key. The written \s stands for a space.
  ASSERT_FALSE(ParsePacket("@account=y\\s;msgid=b;time=2 PING", e));
  EXPECT_EQ(e.Tags, (Tags{{"account", "y "}, {"msgid", "b"}, {"time", "2"}}));
  // Fewer tags than before, one of them twice: "account" must be gone, and the later "time" wins.
  ASSERT_FALSE(ParsePacket("@msgid=c;time=3;time=4 PING", e));
  EXPECT_EQ(e.Tags, (Tags{{"msgid", "c"}, {"time", "4"}}));

  std::string line = "@";
  Tags want;
  // Forty tags share thirty keys, so k0 to k9 come twice and keep the later value: k0 is first
  // "v0;" and ends as "v30;". The written \: is an escaped semicolon that belongs to the value,
  // and the bare one after it ends the tag.
  for (int i = 0; i < 40; ++i) {
    std::string key = "k" + std::to_string(i % 30);
    std::string value = "v" + std::to_string(i);
    line += key + "=" + value + "\\:;";
    want[key] = value + ";";
  }
  // A key without "=" at the end of the tags has an empty value.
  line += "last PING";
  want["last"] = "";
  ASSERT_FALSE(ParsePacket(line, e));
  EXPECT_EQ(e.Tags, want);
  // The same line again, now over an event that already holds all these tags.
  ASSERT_FALSE(ParsePacket(line, e));
  EXPECT_EQ(e.Tags, want);
}

TEST(ParsePacket, TimeIsNow) {
  // The clock is read on both sides of the call, so the event's time must lie between the two
  // readings, whatever the parse takes.
  auto before = std::chrono::system_clock::now();
  Event e;
  ASSERT_FALSE(ParsePacket("PING x", e));
  auto after = std::chrono::system_clock::now();
  EXPECT_GE(e.Time.Instant, before);
  EXPECT_LE(e.Time.Instant, after);
}

// The public IRC parser test vectors. Where this parser deliberately differs
// from them, the case stands in a table with the reason and what the parser
// gives instead.

YAML::Node loadVectors(const char* file) {
  // The vectors are loaded while the tests are being registered, outside any test, where an
  // exception could end the program before a single test ran. An empty node gives the loops over
  // it nothing to do, and the count in AllLoadedAndEveryDifferenceUsed then fails.
  try {
    return YAML::LoadFile(std::string(IRC_SOURCE_DIR) + "/testdata/irc-parser-tests/" + file)["tests"];
  } catch (const YAML::Exception&) {
    return YAML::Node();
  }
}

// One vector for a whole line. The source is the prefix in one piece, and the params include the
// trailing one, so the test has to bring the event into this shape first.
struct SplitVector {
  std::string input;
  Tags tags;
  std::string source, verb;
  Strings params;
};

void PrintTo(const SplitVector& v, std::ostream* os) { *os << '"' << v.input << '"'; }

std::vector<SplitVector> splitVectors() {
  std::vector<SplitVector> out;
  for (const YAML::Node& t : loadVectors("msg-split.yaml")) {
    SplitVector v;
    v.input = t["input"].as<std::string>();
    const YAML::Node atoms = t["atoms"];
    if (atoms["tags"]) {
      for (const auto& kv : atoms["tags"]) {
        // A null in the file means a tag without a value, which the parser stores as an empty
        // string.
        v.tags[kv.first.as<std::string>()] = kv.second.IsNull() ? "" : kv.second.as<std::string>();
      }
    }
    if (atoms["source"]) v.source = atoms["source"].as<std::string>();
    // Tags, source and params may be absent and then stay empty, but input and verb are read
    // without a check, so a vector must have both.
    v.verb = atoms["verb"].as<std::string>();
    if (atoms["params"]) v.params = atoms["params"].as<Strings>();
    out.push_back(std::move(v));
  }
  return out;
}

// The input must equal a vector's input exactly. An empty params or tags here means that the
// vector's own value stands, so a row cannot ask for an empty list in its place.
struct SplitDifference {
  std::string input;
  std::string reason;
  Strings params;  // what the parser gives instead, when the params differ
  Tags tags;       // what the parser gives instead, when the tags differ
};

// In the first row {""} is a list holding one empty argument, so it does count as a replacement.
// In the second, the first space after 432 is followed at once by another, which gives "" before
// "#momo"; the trailing text comes last.
const SplitDifference splitDifferences[] = {
    {":src AWAY ", "every single space separates: a trailing space gives an empty argument", {""}, {}},
    {":gravel.mozilla.org 432  #momo :Erroneous Nickname: Illegal characters",
     "every single space separates: a doubled space gives an empty argument",
     {"", "#momo", "Erroneous Nickname: Illegal characters"},
     {}},
    {":gravel.mozilla.org MODE #tckk +n ",
     "every single space separates: a trailing space gives an empty argument",
     {"#tckk", "+n", ""},
     {}},
    {":services.esper.net MODE #foo-bar +o foobar  ",
     "every single space separates: trailing spaces give empty arguments",
     {"#foo-bar", "+o", "foobar", "", ""},
     {}},
    {"@tag1=value\\1 COMMAND", "an unknown tag escape is kept as it is", {}, {{"tag1", "value\\1"}}},
    {"@tag1=value1\\ COMMAND", "a lone trailing backslash is kept", {}, {{"tag1", "value1\\"}}},
};

// Null means that the vector holds as it is.
const SplitDifference* splitDifference(const std::string& input) {
  for (const auto& d : splitDifferences) {
    if (d.input == input) return &d;
  }
  return nullptr;
}

class MsgSplit : public testing::TestWithParam<SplitVector> {};

TEST_P(MsgSplit, AgreesWithVector) {
  // A copy, because a difference may replace parts of it.
  SplitVector want = GetParam();
  if (const SplitDifference* d = splitDifference(want.input)) {
    SCOPED_TRACE(d->reason);
    if (!d->params.empty()) want.params = d->params;
    if (!d->tags.empty()) want.tags = d->tags;
  }
  Event e;
  Error err = ParsePacket(want.input, e);
  ASSERT_FALSE(err) << err.Message();
  std::string source = e.Nick;
  // Puts the prefix back together as the vectors write it. A server name has neither user nor host
  // and stays as it is, without "!" and "@".
  if (!e.User.empty() || !e.Host.empty()) source += "!" + e.User + "@" + e.Host;
  // The vectors list the trailing parameter as the last one.
  Strings params = e.Args;
  // The event does not record whether an empty trailing text was there: "PING" and "PING :" both
  // leave Text empty. The vector's count decides: if it wants one more than Args holds, the empty
  // text is added, so Args {"#c"} can match {"#c", ""}. A last argument that the parser moved into
  // Text for PRIVMSG or NOTICE returns to its old place the same way.
  if (!e.Text.empty() || want.params.size() == e.Args.size() + 1) params.push_back(e.Text);
  EXPECT_EQ(e.Tags, want.tags);
  EXPECT_EQ(source, want.source);
  EXPECT_EQ(e.Verb(), want.verb);
  EXPECT_EQ(params, want.params);
}

INSTANTIATE_TEST_SUITE_P(Vectors, MsgSplit, testing::ValuesIn(splitVectors()));

// One vector for a prefix alone, without its leading colon; parts that the file leaves out are
// expected to be empty.
struct UserHostVector {
  std::string source, nick, user, host;
};

void PrintTo(const UserHostVector& v, std::ostream* os) { *os << '"' << v.source << '"'; }

std::vector<UserHostVector> userHostVectors() {
  std::vector<UserHostVector> out;
  for (const YAML::Node& t : loadVectors("userhost-split.yaml")) {
    UserHostVector v;
    v.source = t["source"].as<std::string>();
    const YAML::Node atoms = t["atoms"];
    // Each key is paired with a pointer to the field it fills. The pointers lead into v, so v may
    // be moved into the list only after this loop. The first element spells out std::pair to fix
    // the type of the other two.
    for (auto [key, field] : {std::pair{"nick", &v.nick}, {"user", &v.user}, {"host", &v.host}}) {
      if (atoms[key]) *field = atoms[key].as<std::string>();
    }
    out.push_back(std::move(v));
  }
  return out;
}

struct UserHostDifference {
  std::string source;
  std::string reason;
  const Error* err;  // the parser's error, or null with the nick it gives
  std::string nick;
};

// The first row has no "!", so the parser takes the whole prefix as the nick and never looks for
// "@". The second has "!" but no "@" after it, which is an error.
const UserHostDifference userHostDifferences[] = {
    {"coolguy@127.0.0.1", "a prefix without \"!\" is one nick (a server name)", nullptr, "coolguy@127.0.0.1"},
    {"coolguy!ag", "a prefix with \"!\" must hold user@host", &ErrInvalidUserHost, ""},
};

class UserHostSplit : public testing::TestWithParam<UserHostVector> {};

TEST_P(UserHostSplit, AgreesWithVector) {
  UserHostVector want = GetParam();
  // Stays without an error unless a difference names one, so an ordinary vector must parse.
  Error wantErr;
  std::string reason;
  for (const auto& d : userHostDifferences) {
    if (d.source == want.source) {
      reason = d.reason;
      // User and host are expected empty in every difference; with an error the nick does not
      // matter either, as the test returns before comparing it.
      want = {want.source, d.nick, "", ""};
      if (d.err) wantErr = *d.err;
    }
  }
  SCOPED_TRACE(reason);
  Event e;
  // ParsePacket takes whole lines only, so the source is made the prefix of a plain PING.
  Error err = ParsePacket(":" + want.source + " PING", e);
  ASSERT_EQ(err, wantErr) << err.Message();
  if (err) return;
  EXPECT_EQ(e.Nick, want.nick);
  EXPECT_EQ(e.User, want.user);
  EXPECT_EQ(e.Host, want.host);
}

INSTANTIATE_TEST_SUITE_P(Vectors, UserHostSplit, testing::ValuesIn(userHostVectors()));

// Guards against a missing data file or a stale table of differences.
TEST(ParserVectors, AllLoadedAndEveryDifferenceUsed) {
  auto split = splitVectors();
  auto userHost = userHostVectors();
  // The exact sizes of the two data files; adding or removing a vector there means changing these
  // numbers too.
  EXPECT_EQ(split.size(), 35u);
  EXPECT_EQ(userHost.size(), 7u);
  for (const auto& d : splitDifferences) {
    // Differences are looked up by exact text, so a row whose input was edited in the data file
    // would otherwise just stop applying, without a word.
    EXPECT_TRUE(std::any_of(split.begin(), split.end(), [&](auto& v) { return v.input == d.input; })) << d.input;
  }
  for (const auto& d : userHostDifferences) {
    EXPECT_TRUE(std::any_of(userHost.begin(), userHost.end(), [&](auto& v) { return v.source == d.source; }))
        << d.source;
  }
}

}  // namespace
}  // namespace irc
