// Answers to CTCP requests against a scripted loopback server on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "irc/client.hpp"
#include "irc/testing/client_harness.hpp"
#include "irc/version.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;

struct CTCP : testing::ClientHarness {
  explicit CTCP(bool replies = true, std::string version = {}) : ClientHarness(config(replies, std::move(version))) {
    EXPECT_TRUE(Register());
  }
  static Config config(bool replies, std::string version) {
    Config c = testing::TestConfig();
    c.CTCPReplies = replies;
    c.CTCPVersion = std::move(version);
    return c;
  }
  // The lines the client sends until it has answered a PING of ours.
  std::vector<std::string> Sent() {
    server.SendLine("PING :sync");
    std::vector<std::string> out;
    while (auto line = server.ReadLine()) {
      if (*line == "PONG :sync") break;
      out.push_back(*line);
    }
    return out;
  }
};

TEST(CTCPReplies, EachReplysExactLine) {
  struct Case {
    std::string request;
    std::string reply;  // empty: none
  } cases[] = {
      {":alice!a@h PRIVMSG Test :\001VERSION\001",
       "NOTICE alice :\001VERSION irc " + std::string(irc::Version()) + "\001"},
      {":bob!b@h PRIVMSG Test :\001version\001", "NOTICE bob :\001VERSION irc " + std::string(irc::Version()) + "\001"},
      {":carol!c@h PRIVMSG Test :\001PING 1234567890 42\001", "NOTICE carol :\001PING 1234567890 42\001"},
      {":dave!d@h PRIVMSG Test :\001PING\001", "NOTICE dave :\001PING\001"},
      {":erin!e@h PRIVMSG Test :\001CLIENTINFO\001",
       "NOTICE erin :\001CLIENTINFO ACTION CLIENTINFO PING TIME VERSION\001"},
      // Verbs without an answer, requests to a channel, and replies.
      {":frank!f@h PRIVMSG Test :\001FINGER\001", ""},
      {":grace!g@h PRIVMSG Test :\001ACTION waves\001", ""},
      {":heidi!h@h PRIVMSG #chan :\001VERSION\001", ""},
      {":ivan!i@h NOTICE Test :\001VERSION other 1.0\001", ""},
  };
  CTCP s;
  for (const auto& c : cases) {
    s.server.SendLine(c.request);
    // One per second leaves the queue; the clock moves so each goes at once.
    s.clock->Advance(1s);
    const auto sent = s.Sent();
    if (c.reply.empty())
      EXPECT_THAT(sent, ::testing::IsEmpty()) << c.request;
    else
      EXPECT_THAT(sent, ::testing::ElementsAre(c.reply)) << c.request;
  }
}

TEST(CTCPReplies, TimeInTheLocalZone) {
  CTCP s;
  s.server.SendLine(":alice!a@h PRIVMSG Test :\001TIME\001");
  const auto sent = s.Sent();
  ASSERT_EQ(sent.size(), 1u);
  static const std::regex form(
      "NOTICE alice :\001TIME (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [+-][0-9]{4}\001");
  EXPECT_TRUE(std::regex_match(sent[0], form)) << sent[0];
}

TEST(CTCPReplies, ConfiguredVersionText) {
  CTCP s(true, "mybot 2.3 (linux)");
  s.server.SendLine(":alice!a@h PRIVMSG Test :\001VERSION\001");
  EXPECT_THAT(s.Sent(), ::testing::ElementsAre("NOTICE alice :\001VERSION mybot 2.3 (linux)\001"));
}

TEST(CTCPReplies, NoneWhenOffButHandlersStillSeeTheRequests) {
  CTCP s(false);
  for (const char* verb : {"VERSION", "PING 1", "TIME", "CLIENTINFO"}) {
    s.server.SendLine(std::string(":alice!a@h PRIVMSG Test :\001") + verb + "\001");
    s.clock->Advance(3s);
  }
  EXPECT_THAT(s.Sent(), ::testing::IsEmpty());
  EXPECT_TRUE(s.rec.Next("ctcp.version"));
  EXPECT_TRUE(s.rec.Next("ctcp.ping"));
  EXPECT_TRUE(s.rec.Next("ctcp.time"));
  EXPECT_TRUE(s.rec.Next("ctcp.clientinfo"));
}

TEST(CTCPReplies, OnePerSenderEveryTwoSeconds) {
  CTCP s;
  // The sender is known by its nick in any letter case.
  s.server.SendLine(":alice!a@h PRIVMSG Test :\001PING 1\001");
  s.server.SendLine(":ALICE!a@h PRIVMSG Test :\001PING 2\001");
  EXPECT_THAT(s.Sent(), ::testing::ElementsAre("NOTICE alice :\001PING 1\001"));
  s.clock->Advance(1999ms);
  s.server.SendLine(":alice!a@h PRIVMSG Test :\001PING 3\001");
  EXPECT_THAT(s.Sent(), ::testing::IsEmpty());
  s.clock->Advance(1ms);
  s.server.SendLine(":alice!a@h PRIVMSG Test :\001PING 4\001");
  EXPECT_THAT(s.Sent(), ::testing::ElementsAre("NOTICE alice :\001PING 4\001"));
  // Every request still reached the handlers.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(s.rec.Next("ctcp.ping")) << i;
}

// 10,000 requests from 1,000 senders while the clock stands still: no more
// than ten replies wait (one leaves at once), each to a different sender; the
// rest are not answered, later or ever.
TEST(CTCPReplies, AFloodFillsNeitherTheQueueNorTheWire) {
  CTCP s;
  std::string burst;
  for (int i = 0; i < 10'000; ++i) burst += ":u" + std::to_string(i % 1000) + "!u@h PRIVMSG Test :\001VERSION\001\r\n";
  s.server.Send(burst);
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(s.rec.Next("ctcp.version")) << i;
  std::vector<std::string> replies;
  for (int second = 0; second < 20; ++second) {
    for (auto& l : s.Sent()) replies.push_back(l);
    s.clock->Advance(1s);
  }
  EXPECT_LE(replies.size(), 11u);
  EXPECT_GE(replies.size(), 10u);
  std::set<std::string> to;
  for (const auto& r : replies) to.insert(r.substr(0, r.find(' ', 7)));
  EXPECT_EQ(to.size(), replies.size()) << "a sender answered twice";
  // The limiter frees its places: a new request is answered again.
  s.server.SendLine(":u0!u@h PRIVMSG Test :\001VERSION\001");
  EXPECT_THAT(s.Sent(), ::testing::ElementsAre("NOTICE u0 :\001VERSION irc " + std::string(irc::Version()) + "\001"));
}

}  // namespace
}  // namespace irc
