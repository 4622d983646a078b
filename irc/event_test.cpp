/*
 * Checks how events are built, queried and turned into JSON, and how timestamps are written and
 * read as RFC 3339. Events come from NewEvent, NewErrorEvent or ParsePacket, and targets are
 * attached through EventTestAccess, mostly as FakeTarget stubs. The helper at() builds fixed
 * timestamps, so expected strings can be spelled out in full. The JSON tests first pin exact
 * output for MarshalJSON, then use it as the yardstick for WriteJSON, so a change to escaping or
 * layout has to be made on both paths.
 */
#include "irc/event.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "irc/channel.hpp"
#include "irc/json/writer.hpp"
#include "irc/status.hpp"
#include "irc/target.hpp"
#include "irc/wire/event_access.hpp"

namespace irc {

// Lets the tests attach targets without a client by passing them on to the internal accessor. The
// order of the calls matters, since target lookup and the JSON "targets" list both follow it.
struct EventTestAccess {
  static void Attach(Event& e, TargetPtr t, std::string id) { detail::EventAccess::AddTarget(e, std::move(t), id); }
};

namespace {

using namespace std::chrono;

// Reports whatever kind string it is given without being a Channel or a Status. That lets a test
// tell matching by kind apart from matching by C++ type.
class FakeTarget : public irc::Target {
 public:
  // Inside the parentheses kind and name are the parameters, which hide the members of the same
  // name.
  FakeTarget(std::string kind, std::string name) : kind(std::move(kind)), name(std::move(name)) {}
  void Handle(Event&, Client&) override {}
  std::string_view Kind() const override { return kind; }
  std::string Name() const override { return name; }
  TargetState State() const override { return {}; }

 private:
  std::string kind, name;
};

// The instant is in UTC and the offset in seconds east of it. The offset changes the printed local
// time but not the instant: 19800 is 5 * 3600 + 30 * 60, printed as +05:30.
Timestamp at(std::int64_t unixNanos, std::int32_t offset) {
  return Timestamp{sys_time<nanoseconds>(nanoseconds(unixNanos)), offset};
}

constexpr std::int64_t jan2 = 1704164645;  // 2024-01-02T03:04:05Z
// Nanoseconds in a second. It is 64 bits wide so that jan2 * sec, about 1.7e18, stays below the
// limit of about 9.2e18.
constexpr std::int64_t sec = 1'000'000'000;

TEST(NewEvent, Names) {
  EXPECT_EQ(NewEvent("client", "tick").Name(), "client.tick");
  Event e = NewEvent("client", "Tick");
  EXPECT_EQ(e.Name(), "client.Tick");
  EXPECT_EQ(e.Kind(), "client");
  EXPECT_EQ(e.Verb(), "Tick");
  EXPECT_EQ(e.Context(), nullptr);

  // The code given to NewErrorEvent becomes the verb under the fixed kind "error". IsEither
  // compares whole names, so "error" alone does not match "error.input".
  Event err = NewErrorEvent("input", "Target is not a channel");
  EXPECT_EQ(err.Kind(), "error");
  EXPECT_EQ(err.Verb(), "input");
  EXPECT_EQ(err.Name(), "error.input");
  EXPECT_EQ(err.Text, "Target is not a channel");
  EXPECT_TRUE(err.IsEither({"error.read", "error.input"}));
  EXPECT_FALSE(err.IsEither({"error.read", "error"}));
}

// Text counts as the argument after the last entry of Args. With one entry, Arg(0) is "#chan" and
// Arg(1) is the text. Indexes outside that range, such as 2 or -1, are valid calls too.
TEST(Event, Arg) {
  Event e = NewEvent("packet", "PRIVMSG");
  e.Args = {"#chan"};
  e.Text = "hello there";
  EXPECT_EQ(e.Arg(0), "#chan");
  EXPECT_EQ(e.Arg(1), "hello there");
  EXPECT_EQ(e.Arg(2), "");
  EXPECT_EQ(e.Arg(-1), "");

  // With Args empty, the text moves up to index 0.
  Event bare = NewEvent("packet", "PING");
  bare.Text = "token";
  EXPECT_EQ(bare.Arg(0), "token");
  EXPECT_EQ(bare.Arg(1), "");
}

// The list of kinds is an order of preference and outranks the order of attachment: {"query",
// "channel"} finds the query although a channel was attached before it. Among targets of one kind
// the first attached wins, so "#c" is returned and not "#d".
TEST(Event, TargetByKind) {
  auto channel = std::make_shared<FakeTarget>("channel", "#c");
  auto query = std::make_shared<FakeTarget>("query", "q");
  auto channel2 = std::make_shared<FakeTarget>("channel", "#d");
  Event e = NewEvent("packet", "PRIVMSG");
  EXPECT_EQ(e.Target(), nullptr);
  EXPECT_EQ(e.Target({"channel"}), nullptr);

  EventTestAccess::Attach(e, channel, "id-c");
  EventTestAccess::Attach(e, query, "id-q");
  EventTestAccess::Attach(e, channel2, "id-d");
  EXPECT_EQ(e.Target({"query", "channel"}), query);
  EXPECT_EQ(e.Target({"channel", "query"}), channel);
  EXPECT_EQ(e.Target(), channel);
  EXPECT_EQ(e.Target({""}), channel);
  EXPECT_EQ(e.Target({"", "query"}), channel);
  EXPECT_EQ(e.Target({"status"}), nullptr);
  EXPECT_EQ(e.Target({"status", "query"}), query);
  EXPECT_EQ(e.Target({"Channel"}), nullptr);  // kinds compare exactly
  EXPECT_EQ(e.StatusTarget(), nullptr);
  EXPECT_EQ(e.TargetID(query.get()), "id-q");
  EXPECT_EQ(e.TargetID(nullptr), "");
  EXPECT_EQ(e.Targets().size(), 3u);
}

TEST(Event, TypedTargets) {
  // Declared first, so it is destroyed after the channel built from it and after the event that
  // holds that channel.
  isupport::ISupport isupport;
  auto channel = std::make_shared<Channel>("#c", isupport);
  auto status = std::make_shared<Status>();
  Event e = NewEvent("packet", "PRIVMSG");
  EventTestAccess::Attach(e, std::make_shared<FakeTarget>("channel", "#fake"), "");
  EventTestAccess::Attach(e, status, "");
  EXPECT_EQ(e.ChannelTarget(), nullptr);  // the first "channel" is no Channel
  EXPECT_EQ(e.StatusTarget(), status);
  EXPECT_EQ(e.QueryTarget(), nullptr);

  Event m = NewEvent("packet", "PRIVMSG");
  EventTestAccess::Attach(m, channel, "");
  EXPECT_EQ(m.ChannelTarget(), channel);
}

TEST(Event, Flags) {
  Event e = NewEvent("input", "text");
  EXPECT_FALSE(e.PreventedDefault());
  EXPECT_FALSE(e.Hidden());
  e.PreventDefault();
  e.Hide();
  EXPECT_TRUE(e.PreventedDefault());
  EXPECT_TRUE(e.Hidden());
}

// Each row is checked in both directions, so the wanted text must be the exact form the formatter
// writes. Trailing zeros of the fraction are dropped (123'456'780 ns gives .12345678) and a zero
// fraction loses its point. Half a second before the epoch must round down to 23:59:59 plus .5,
// not towards zero. The INT64 rows are the two ends of what 64-bit nanoseconds can hold.
TEST(Timestamp, RFC3339) {
  struct {
    Timestamp ts;
    const char* want;
  } cases[] = {
      {at(jan2 * sec, 0), "2024-01-02T03:04:05Z"},
      {at(jan2 * sec + 500'000'000, 0), "2024-01-02T03:04:05.5Z"},
      {at(jan2 * sec + 1, 0), "2024-01-02T03:04:05.000000001Z"},
      {at(jan2 * sec + 123'456'780, 19800), "2024-01-02T08:34:05.12345678+05:30"},
      {at(jan2 * sec, -7 * 3600), "2024-01-01T20:04:05-07:00"},
      {at(-sec / 2, 0), "1969-12-31T23:59:59.5Z"},
      {at(951782400 * sec, 0), "2000-02-29T00:00:00Z"},
      {at(INT64_MAX, 0), "2262-04-11T23:47:16.854775807Z"},
      {at(INT64_MIN, 0), "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ts.RFC3339(), c.want);
    EXPECT_EQ(Timestamp::ParseRFC3339(c.want), c.ts) << c.want;
  }
}

// The parser is stricter than the range of a Timestamp requires: T and Z must be upper case, an
// offset is required and needs its colon, and a fraction has one to nine digits. Dates are checked
// against the calendar, so 29 February passes in 2024 and fails in 2023. Years 3000 and 0000 are
// well formed but fall outside 1677 to 2262, the span of 64-bit nanoseconds.
TEST(Timestamp, ParseRFC3339) {
  EXPECT_EQ(Timestamp::ParseRFC3339("2024-01-02T03:04:05.123Z"), at(jan2 * sec + 123'000'000, 0));
  EXPECT_EQ(Timestamp::ParseRFC3339("2024-01-02T03:04:05-00:00"), at(jan2 * sec, 0));
  EXPECT_EQ(Timestamp::ParseRFC3339("2024-02-29T00:00:00Z").has_value(), true);
  for (const char* bad : {"",
                          "2024-01-02",
                          "2024-01-02T03:04:05",
                          "2024-01-02t03:04:05Z",
                          "2024-01-02T03:04:05z",
                          "2024-01-02 03:04:05Z",
                          "2024-1-02T03:04:05Z",
                          "2024-01-02T03:04:05.Z",
                          "2024-01-02T03:04:05.1234567890Z",
                          "2024-01-02T03:04:05+0530",
                          "2024-01-02T03:04:05+05",
                          "2024-01-02T03:04:05Z ",
                          "2024-13-02T03:04:05Z",
                          "2024-00-02T03:04:05Z",
                          "2023-02-29T00:00:00Z",
                          "2024-04-31T00:00:00Z",
                          "2024-01-02T24:00:00Z",
                          "2024-01-02T03:60:05Z",
                          "2024-01-02T03:04:60Z",
                          "2024-01-02T03:04:05+24:00",
                          "3000-01-01T00:00:00Z",
                          "0000-01-01T00:00:00Z",
                          "+2024-01-02T03:04:05Z"}) {
    EXPECT_EQ(Timestamp::ParseRFC3339(bad), std::nullopt) << bad;
  }
}

TEST(Timestamp, NowIsLocal) {
  Timestamp now = Timestamp::Now();
  // Read after now, so the difference is the time that passed between the two calls.
  auto wall = system_clock::now();
  EXPECT_LE(wall - now.Instant, seconds(1));
  // The offset is looked up for the instant being tested, not for a second reading of the clock,
  // so a daylight saving change between the two cannot fail the test.
  std::time_t t = system_clock::to_time_t(now.Instant);
  std::tm tm{};
  ASSERT_NE(localtime_r(&t, &tm), nullptr);
  EXPECT_EQ(now.OffsetSeconds, tm.tm_gmtoff);
}

TEST(EventJSON, FreshEvent) {
  Event e = NewEvent("client", "connect");
  // A fixed time lets the whole output be compared as one literal. Fields without a value are
  // still written, and the order of the keys is part of what is checked.
  e.Time = at(jan2 * sec, 0);
  std::string out;
  ASSERT_TRUE(e.MarshalJSON(out));
  EXPECT_EQ(out, R"({"name":"client.connect","kind":"client","verb":"connect","time":"2024-01-02T03:04:05Z",)"
                 R"("nick":"","user":"","host":"","args":[],"text":"","tags":{},"targets":[],"renderTags":{}})");
  out.clear();
  // Indenting puts each member on its own line, but empty arrays and objects stay closed up as []
  // and {}.
  ASSERT_TRUE(e.MarshalJSON(out, 4));
  EXPECT_EQ(out, R"({
    "name": "client.connect",
    "kind": "client",
    "verb": "connect",
    "time": "2024-01-02T03:04:05Z",
    "nick": "",
    "user": "",
    "host": "",
    "args": [],
    "text": "",
    "tags": {},
    "targets": [],
    "renderTags": {}
})");
}

TEST(EventJSON, ChannelMessage) {
  Event e;
  // ParsePacket returns something that tests false on success. The tags arrive as b, a, c and are
  // written as a, b, c, and the escape \s in the value of c becomes a space.
  ASSERT_FALSE(ParsePacket("@b=2;a=1;c=x\\sy :nick!~user@host PRIVMSG #chan <b>&amp;</b>", e));
  e.Text += "\x01\x1f\t\xE2\x80\xA8\xE2\x80\xA9\xFF\xC3\xA9\"\\";
  e.Time = at(jan2 * sec + 123'456'780, 19800);
  e.RenderTags["prefixedNick"] = "@nick";
  e.RenderTags["spawned"] = "";
  EventTestAccess::Attach(e, std::make_shared<FakeTarget>("channel", "#chan"), "0123456789abcdef01234567");
  EventTestAccess::Attach(e, std::make_shared<FakeTarget>("query", "gone"), "");

  // The prefix must survive, which shows that MarshalJSON appends to the string. Hence the clear()
  // before the string is used again.
  std::string out = "kept:";
  ASSERT_TRUE(e.MarshalJSON(out));
  EXPECT_EQ(out,
            "kept:"
            R"({"name":"packet.privmsg","kind":"packet","verb":"PRIVMSG",)"
            R"("time":"2024-01-02T08:34:05.12345678+05:30","nick":"nick","user":"~user","host":"host",)"
            R"("args":["#chan"],"text":"\u003cb\u003e\u0026amp;\u003c/b\u003e\u0001\u001f\t\u2028\u2029\ufffd)"
            "\xC3\xA9"
            R"(\"\\","tags":{"a":"1","b":"2","c":"x y"},"targets":["0123456789abcdef01234567",""],)"
            R"("renderTags":{"prefixedNick":"@nick","spawned":""}})");

  out.clear();
  ASSERT_TRUE(e.MarshalJSON(out, 4));
  EXPECT_EQ(out, R"({
    "name": "packet.privmsg",
    "kind": "packet",
    "verb": "PRIVMSG",
    "time": "2024-01-02T08:34:05.12345678+05:30",
    "nick": "nick",
    "user": "~user",
    "host": "host",
    "args": [
        "#chan"
    ],
    "text": "\u003cb\u003e\u0026amp;\u003c/b\u003e\u0001\u001f\t\u2028\u2029\ufffd)"
                 "\xC3\xA9"
                 R"(\"\\",
    "tags": {
        "a": "1",
        "b": "2",
        "c": "x y"
    },
    "targets": [
        "0123456789abcdef01234567",
        ""
    ],
    "renderTags": {
        "prefixedNick": "@nick",
        "spawned": ""
    }
})");
}

// MarshalJSON writes the event directly; WriteJSON goes through the general
// writer so that the event can sit inside other documents. Both must give the
// same bytes.
TEST(EventJSON, WriterGivesSameBytes) {
  Event full;
  // The literal is split before ACTION because a hex escape takes every hex digit that follows: in
  // "\x01ACTION" the A and C would become part of the number.
  ASSERT_FALSE(
      ParsePacket("@b=2;a=\\s<> :n!u@h PRIVMSG #c x :\x01"
                  "ACTION \xFF&\x01",
                  full));
  full.RenderTags["k"] = "\xE2\x80\xA8";
  EventTestAccess::Attach(full, std::make_shared<FakeTarget>("channel", "#c"), "id");
  EventTestAccess::Attach(full, std::make_shared<FakeTarget>("status", "s"), "");
  Event one = NewEvent("client", "tick");
  one.Args = {"a"};
  one.Tags = {{"t", ""}};
  for (const Event* e : {&full, &one}) {
    for (int indent : {0, 1, 2, 4, 8}) {
      // Fresh strings for each round, since output is appended. The comparison runs while the
      // writer still exists, so WriteJSON must have put its complete output in the string by the
      // time it returns.
      std::string direct, general;
      ASSERT_TRUE(e->MarshalJSON(direct, indent));
      json::Writer w(general, indent);
      e->WriteJSON(w);
      EXPECT_EQ(direct, general) << e->Name() << " indent " << indent;
    }
  }
}

// The same for texts with a byte to escape at every place around the 16-byte
// steps of the copy, long texts and keys past the buffer, and wide indents.
TEST(EventJSON, WriterGivesSameBytesWhereverTheEscapeFalls) {
  // A failed ASSERT leaves just this lambda, so the loops carry on with the remaining cases; what
  // tells which one failed.
  auto same = [](const Event& e, int indent, const std::string& what) {
    std::string direct, general;
    ASSERT_TRUE(e.MarshalJSON(direct, indent));
    json::Writer w(general, indent);
    e.WriteJSON(w);
    ASSERT_EQ(direct, general) << what << " indent " << indent;
  };
  for (std::string_view special : {"\"", "\x01", "\xFF", "<", "\xC3\xA9", "\xE2\x80\xA8"}) {
    // Lengths up to 40 cover two full 16-byte steps and a remainder of 8.
    for (std::size_t len = 0; len <= 40; ++len) {
      // Running to len itself also places the special bytes at the very end. For length 20 and
      // position 16, the text is 16 x's, the special bytes and 4 more x's.
      for (std::size_t at = 0; at <= len; ++at) {
        std::string text(len, 'x');
        text.insert(at, special);
        Event e = NewEvent("packet", "PRIVMSG");
        e.Text = text;
        // The part before the special bytes, so a plain string of every length from 0 to 40 is
        // copied as well.
        e.Nick = text.substr(0, at);
        e.Tags = {{"msgid", text}};
        for (int indent : {0, 4}) same(e, indent, std::to_string(len) + "/" + std::to_string(at));
      }
    }
  }
  Event big = NewEvent("packet", "PRIVMSG");
  // The single escape sits between two long plain runs, so copying has to resume correctly after
  // it.
  big.Text = std::string(5000, 'y') + "<" + std::string(3000, 'z');
  big.Args = {std::string(1500, 'a'), std::string(1500, 'b')};
  big.Tags = {{std::string(3000, 'k'), std::string(100, 'v')}};
  big.RenderTags = {{"r", std::string(2040, 'w')}};
  for (int indent : {0, 1, 4, 63, 64, 70, 200}) same(big, indent, "big");
}

}  // namespace
}  // namespace irc
