#include "irc/protocol/ctcp_replies.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "irc/version.hpp"

namespace {

using namespace std::chrono_literals;
using irc::detail::CTCPReply;
using irc::detail::CTCPReplyLimiter;
using irc::detail::FormatCTCPTime;
using irc::detail::LocalTime;

// 2006-01-02 15:04:05 at UTC-7.
const LocalTime reference{std::chrono::sys_seconds(1136239445s), -7h};

TEST(CTCPReply, TheBodyOfEachReply) {
  struct Case {
    std::string verb, argument, version;
    std::optional<std::string> reply;
  } cases[] = {
      {"VERSION", "", "", std::string("VERSION irc ") + irc::Version()},
      {"VERSION", "ignored", "mybot 2.1 (on irc)", "VERSION mybot 2.1 (on irc)"},
      {"version", "", "", std::string("VERSION irc ") + irc::Version()},
      {"PING", "1700000000 123", "", "PING 1700000000 123"},
      {"PING", "", "", "PING"},
      {"Ping", "x", "", "PING x"},
      {"TIME", "", "", "TIME Mon, 02 Jan 2006 15:04:05 -0700"},
      {"TIME", "whatever", "", "TIME Mon, 02 Jan 2006 15:04:05 -0700"},
      {"CLIENTINFO", "", "", "CLIENTINFO ACTION CLIENTINFO PING TIME VERSION"},
      {"clientinfo", "PING", "", "CLIENTINFO ACTION CLIENTINFO PING TIME VERSION"},
      // Not answered: ACTION is a message, the others are not ours to answer.
      {"ACTION", "waves", "", std::nullopt},
      {"FINGER", "", "", std::nullopt},
      {"SOURCE", "", "", std::nullopt},
      {"DCC", "SEND x 1 2 3", "", std::nullopt},
      {"", "", "", std::nullopt},
      {"VERSIONX", "", "", std::nullopt},
      {"PIN", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    int clockReads = 0;
    auto now = [&] {
      ++clockReads;
      return reference;
    };
    EXPECT_EQ(CTCPReply(c.verb, c.argument, c.version, now), c.reply) << c.verb;
    EXPECT_EQ(clockReads, c.reply && c.reply->starts_with("TIME") ? 1 : 0) << c.verb;
  }
}

TEST(CTCPReply, TimeFormat) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  struct Case {
    LocalTime t;
    std::string text;
  } cases[] = {
      {reference, "Mon, 02 Jan 2006 15:04:05 -0700"},
      {{sys_days(2024y / 2 / 29) + 23h + 30min, 1h}, "Fri, 01 Mar 2024 00:30:00 +0100"},  // the next day locally
      {{sys_days(2024y / 3 / 1) + 2h, -5h}, "Thu, 29 Feb 2024 21:00:00 -0500"},           // the day before
      {{sys_days(2025y / 12 / 31) + 18h + 30min + 9s, 5h + 30min}, "Thu, 01 Jan 2026 00:00:09 +0530"},
      {{sys_days(2025y / 7 / 6) + 1s, -9h - 30min}, "Sat, 05 Jul 2025 14:30:01 -0930"},
      {{sys_days(1970y / 1 / 1), 0s}, "Thu, 01 Jan 1970 00:00:00 +0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatCTCPTime(c.t), c.text);
}

// The real clock in the process's zone, which a POSIX TZ string sets without
// a zone database: "XYZ-5:30" is 5 hours 30 minutes east of UTC.
TEST(CTCPReply, LocalTimeNowUsesTheProcessZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "XYZ-5:30", 1);
  tzset();
  const auto before = std::chrono::system_clock::now();
  const LocalTime t = LocalTime::Now();
  EXPECT_EQ(t.Offset, 5h + 30min);
  EXPECT_LE(std::chrono::abs(t.Time - std::chrono::floor<std::chrono::seconds>(before)), 1s);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(CTCPReplyLimiter, OneReplyPerSenderEveryTwoSeconds) {
  const CTCPReplyLimiter::time_point t0{};
  struct Step {
    std::string sender;
    std::chrono::milliseconds at;
    bool admitted;
  } steps[] = {
      {"alice", 0ms, true},     {"alice", 1ms, false},
      {"bob", 1000ms, true},    {"alice", 1999ms, false},  // refused requests do not move the window
      {"alice", 2000ms, true},                             // two seconds after her last reply
      {"bob", 2999ms, false},                              // bob's own window
      {"bob", 3000ms, true},    {"Bob", 3000ms, true},     // the caller's key: pass folded nicks for one sender
      {"alice", 3999ms, false}, {"alice", 60000ms, true},
  };
  CTCPReplyLimiter limiter;
  for (const auto& s : steps) {
    EXPECT_EQ(limiter.Admit(s.sender, t0 + s.at), s.admitted) << s.sender << " at " << s.at.count();
    limiter.Sent();  // the queue drains at once here
  }
}

TEST(CTCPReplyLimiter, AtMostTenRepliesWaitInTheQueue) {
  const CTCPReplyLimiter::time_point t0{};
  CTCPReplyLimiter limiter;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.Admit("n" + std::to_string(i), t0)) << i;
  EXPECT_FALSE(limiter.Admit("n10", t0));
  EXPECT_FALSE(limiter.Admit("n11", t0 + 5s)) << "time alone does not empty the queue";
  EXPECT_EQ(limiter.Queued(), 10u);
  limiter.Sent();
  EXPECT_TRUE(limiter.Admit("n11", t0 + 5s));
  EXPECT_FALSE(limiter.Admit("n12", t0 + 5s));
  limiter.QueueCleared();
  EXPECT_EQ(limiter.Queued(), 0u);
  EXPECT_TRUE(limiter.Admit("n12", t0 + 5s));
  limiter.Sent();
  limiter.Sent();  // more Sent than admitted replies does not wrap
  EXPECT_EQ(limiter.Queued(), 0u);
}

// 10,000 requests from 1,000 senders, one every millisecond, while the send
// queue passes one line every 500ms: never more than 10 replies wait, no
// sender gets two replies within 2 seconds, and the limiter remembers only
// the senders of the last 2 seconds' replies.
TEST(CTCPReplyLimiter, FloodFromAThousandSenders) {
  const CTCPReplyLimiter::time_point t0{};
  CTCPReplyLimiter limiter;
  std::map<std::string, CTCPReplyLimiter::time_point> lastReply;
  std::size_t admitted = 0, sent = 0, mostRemembered = 0;
  auto nextSend = t0 + 500ms;
  auto now = t0;
  for (int i = 0; i < 10000; ++i) {
    now = t0 + std::chrono::milliseconds(i);
    if (now >= nextSend) {
      if (limiter.Queued() > 0) {
        limiter.Sent();
        ++sent;
      }
      nextSend += 500ms;
    }
    const std::string sender = "nick" + std::to_string(i * 7919 % 1000);
    if (limiter.Admit(sender, now)) {
      ++admitted;
      auto [it, first] = lastReply.try_emplace(sender, now);
      if (!first) {
        EXPECT_GE(now - it->second, 2s) << sender;
        it->second = now;
      }
    }
    ASSERT_LE(limiter.Queued(), CTCPReplyLimiter::MaxQueued);
    mostRemembered = std::max(mostRemembered, limiter.Remembered());
  }
  EXPECT_EQ(admitted, 10 + sent) << "the queue is kept full, and no fuller";
  // In any 2 seconds: the 10 queued at its start plus the 4 or 5 sent in it.
  EXPECT_LE(mostRemembered, 15u);
  // Quiet for 2 seconds: everything is forgotten.
  limiter.QueueCleared();
  EXPECT_TRUE(limiter.Admit("late", now + 2s));
  EXPECT_EQ(limiter.Remembered(), 1u);
}

// With a queue that drains at once, memory is bounded by the senders of the
// last 2 seconds, not by all senders ever seen.
TEST(CTCPReplyLimiter, SendersAreForgottenTwoSecondsAfterTheirReply) {
  const CTCPReplyLimiter::time_point t0{};
  CTCPReplyLimiter limiter;
  std::size_t mostRemembered = 0;
  for (int i = 0; i < 10000; ++i) {
    // A fresh name every time: 10,000 senders over 10 seconds.
    EXPECT_TRUE(limiter.Admit("s" + std::to_string(i), t0 + std::chrono::milliseconds(i)));
    limiter.Sent();
    mostRemembered = std::max(mostRemembered, limiter.Remembered());
  }
  EXPECT_EQ(mostRemembered, 2000u);
}

}  // namespace
