/*
 * Checks the escaping, key rules, deny list and size limit used for outgoing tags. Escaped values
 * are also sent through ParsePacket, which ties the writer to the parser: a change to one escape
 * table without the other fails here. The WriteTags cases look at out as well as the returned
 * error, since a refusal must leave it as it was.
 */
#include "irc/wire/tag_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "irc/event.hpp"

namespace irc::detail {
namespace {

TEST(TagWriter, EscapesTheReverseOfTheParser) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"raw+:=,escaped; \\", "raw+:=,escaped\\:\\s\\\\"},  // the message-tags example
      {"a\r\nb", "a\\r\\nb"},
      {"\\s", "\\\\s"},
      {"", ""},
      {"ünïcode", "ünïcode"},
  };
  for (const auto& [raw, escaped] : cases) {
    EXPECT_EQ(EscapeTagValue(raw), escaped) << raw;
    // What goes out comes back as it was.
    Event ev;
    // An empty value is sent as "@k= PING" and must still read back as an empty string.
    ASSERT_FALSE(ParsePacket("@k=" + escaped + " PING", ev));
    EXPECT_EQ(ev.Tags.at("k"), raw);
  }
}

TEST(TagWriter, Keys) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"msgid", true},
      {"+typing", true},
      {"+draft/reply", true},
      {"example.com/x-y", true},
      {"", false},
      {"+", false},
      {"a b", false},
      {"a;b", false},
      {"a=b", false},
      {"/x", false},
      {"x/", false},
      {"++x", false},
      {"ex_ample.com/x", false},
  };
  for (const auto& [key, ok] : cases) EXPECT_EQ(ValidTagKey(key), ok) << key;
}

// Keys without "+" are never denied: "label" passes under "*", and "typing" passes even where the
// list names it.
TEST(TagWriter, ClientTagDeny) {
  struct Case {
    std::string value;
    std::vector<std::string> denied, allowed;
  };
  const std::vector<Case> cases = {
      {"", {}, {"+typing", "+draft/reply", "label"}},
      {"*", {"+typing", "+draft/reply"}, {"label", "msgid"}},
      {"*,-typing,-example/bar", {"+draft/reply", "+example/baz"}, {"+typing", "+example/bar", "label"}},
      {"typing,example/bar", {"+typing", "+example/bar"}, {"+draft/reply", "typing"}},
  };
  for (const auto& c : cases) {
    const ClientTagDeny deny(c.value);
    for (const auto& k : c.denied) EXPECT_TRUE(deny.Denies(k)) << c.value << " " << k;
    for (const auto& k : c.allowed) EXPECT_FALSE(deny.Denies(k)) << c.value << " " << k;
  }
}

TEST(TagWriter, WritesRefusesAndNeverCuts) {
  std::string out;
  ASSERT_FALSE(WriteTags({{"+draft/reply", "abc"}, {"+typing", "active"}, {"flag", ""}}, {}, out));
  EXPECT_EQ(out, "@+draft/reply=abc;+typing=active;flag ");

  // Existing text shows that out is appended to, and that not even a lone "@" is added when no tag
  // is left.
  out = "x";
  ASSERT_FALSE(WriteTags({{"+typing", "active"}}, ClientTagDeny("*"), out));
  EXPECT_EQ(out, "x") << "every tag denied: no tag section";

  out.clear();
  ASSERT_FALSE(WriteTags({{"+a", "1"}, {"+b", "2"}}, ClientTagDeny("a"), out));
  EXPECT_EQ(out, "@+b=2 ");

  out.clear();
  EXPECT_EQ(WriteTags({{"bad key", "1"}}, {}, out), ErrInvalidTag);
  EXPECT_EQ(out, "");

  // 4,094 bytes of tag data pass; one more is refused, escapes counted.
  const std::string key = "+k=";
  // The three bytes of "+k=" leave room for 4,091 bytes of value.
  const std::string fits(MaxClientTagData - key.size(), 'v');
  out.clear();
  ASSERT_FALSE(WriteTags({{"+k", fits}}, {}, out));
  // The two extra bytes are "@" and the closing space, which the limit leaves out.
  EXPECT_EQ(out.size(), MaxClientTagData + 2);
  out.clear();
  EXPECT_EQ(WriteTags({{"+k", fits + "v"}}, {}, out), ErrTagsTooLong);
  EXPECT_EQ(out, "");
  // 2,047 spaces would fit unescaped, but as "\s" they take 4,094 bytes, and the key brings that
  // to 4,097.
  std::string spaces(MaxClientTagData / 2, ' ');
  EXPECT_EQ(WriteTags({{"+k", spaces}}, {}, out), ErrTagsTooLong) << "escaped size counts";
  // A denied tag does not count.
  EXPECT_FALSE(WriteTags({{"+k", fits + "v"}, {"+t", "1"}}, ClientTagDeny("k"), out));
}

}  // namespace
}  // namespace irc::detail
