/*
 * Checks how ParseInput sorts typed lines into plain text and slash commands. One table pairs each
 * line with its expected name, verb and text, and a loop parses the rows and compares them.
 */
#include <gtest/gtest.h>

#include <string>

#include "irc/event.hpp"

namespace irc {
namespace {

TEST(ParseInput, Lines) {
  struct {
    std::string line, name, verb, text;
  } cases[] = {
      {"hello there ", "input.text", "text", "hello there "},
      {"", "input.text", "text", ""},
      {"/ME waves", "input.me", "me", "waves"},
      {"/me", "input.me", "me", ""},
      {"/me  two spaces ", "input.me", "me", " two spaces "},
      {"/me ", "input.me", "me", ""},
      {"/msg nick hello you", "input.msg", "msg", "nick hello you"},
      {"/", "input.", "", ""},
      {"//join x", "input./join", "/join", "x"},
      {" /me x", "input.text", "text", " /me x"},
      {"/\xC3\x89T\xC3\x89 x", "input.\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "x"},
  };
  // The line is streamed into the main checks to tell which row failed, since the rows share one
  // test.
  for (const auto& c : cases) {
    Event e = ParseInput(c.line);
    EXPECT_EQ(e.Kind(), "input") << c.line;
    EXPECT_EQ(e.Name(), c.name) << c.line;
    EXPECT_EQ(e.Verb(), c.verb) << c.line;
    EXPECT_EQ(e.Text, c.text) << c.line;
    // Command words are not split into arguments: "nick hello you" stays whole in Text.
    EXPECT_TRUE(e.Args.empty());
    EXPECT_TRUE(e.Tags.empty());
    EXPECT_TRUE(e.Nick.empty() && e.User.empty() && e.Host.empty());
    EXPECT_TRUE(e.Targets().empty());
  }
}

}  // namespace
}  // namespace irc
