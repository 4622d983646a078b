/*
 * Feeds raw IRC lines through the parser, the batches and the labeled requests, and checks which
 * lines are claimed and how each request ends. Conn joins the three in the order the requests
 * depend on: batches must know a BATCH line before the requests look up nesting. Deadlines are
 * plain time points passed in, so timeouts are tested without waiting. The cases cover
 * single-line, ACK, batched and nested answers, failures, unrelated traffic, expiry and
 * disconnect.
 */
#include "irc/protocol/labels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "irc/protocol/batches.hpp"

namespace irc::detail {
namespace {

using namespace std::chrono_literals;
using time_point = LabeledRequests::time_point;

// A connection's lines fed as the client feeds them: a BATCH line to the
// batches first, then every line to the requests.
struct Conn {
  Batches batches;
  LabeledRequests requests;
  std::vector<LabeledRequests::Done> done;
  // Keeps each parsed event so a test can look at the RenderTags that Handle may have changed.
  std::vector<EventPtr> events;

  // Answers whether the requests claimed the line. A line that does not parse fails the test.
  bool Feed(const std::string& line) {
    auto ev = std::make_shared<Event>();
    EXPECT_FALSE(ParsePacket(line, *ev)) << line;
    events.push_back(ev);
    if (ev->Verb() == "BATCH") {
      // The parser keeps the trailing parameter apart in Text, so it is appended to restore the
      // full list. The views point into ev, which outlives the call.
      std::vector<std::string_view> params(ev->Args.begin(), ev->Args.end());
      if (!ev->Text.empty()) params.push_back(ev->Text);
      auto tag = ev->Tags.find("batch");
      // The batch tag of a BATCH line names the enclosing batch; an empty view stands for none.
      batches.Handle(params, tag == ev->Tags.end() ? std::string_view() : std::string_view(tag->second));
    }
    return requests.Handle(*ev, batches, done);
  }
};

std::vector<std::string> Verbs(const LabeledRequests::Done& d) {
  std::vector<std::string> out;
  for (const auto& e : d.Events) out.push_back(e->Verb());
  return out;
}

// The default deadline is the clock's epoch, which does no harm here because only Expire compares
// deadlines with a time.
TEST(LabeledRequests, LabelsAreFreshAndAddedToTheLine) {
  LabeledRequests r;
  const std::string a = r.Start(1, {}), b = r.Start(2, {});
  EXPECT_NE(a, b);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(WithLabel("WHOIS bob", "x1"), "@label=x1 WHOIS bob");
  EXPECT_EQ(WithLabel("@+typing=active TAGMSG #c", "x1"), "@label=x1;+typing=active TAGMSG #c");
}

TEST(LabeledRequests, Answers) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // "$" stands for the label
    std::vector<std::string> verbs;  // the events of the answer
    std::string err;                 // the error's message, empty for none
  };
  // The BATCH lines that open and close the answer itself are missing from the expected verbs,
  // while those of a nested batch are listed: they carry the outer batch's tag and count as
  // content.
  const std::vector<Case> cases = {
      {"one labeled line", {"@label=$ :irc 311 me bob u h * :Bob"}, {"311"}, ""},
      {"an ACK", {"@label=$ :irc ACK"}, {}, ""},
      {"a batch",
       {"@label=$ :irc BATCH +b1 labeled-response", "@batch=b1 :irc 311 me bob u h * :Bob",
        "@batch=b1 :irc 318 me bob :End", ":irc BATCH -b1"},
       {"311", "318"},
       ""},
      {"a nested batch inside the answer",
       {"@label=$ :irc BATCH +b1 labeled-response", "@batch=b1 :irc BATCH +b2 chathistory #c",
        "@batch=b2 :a!u@h PRIVMSG #c :old", "@batch=b1 :irc BATCH -b2", ":irc BATCH -b1"},
       {"BATCH", "PRIVMSG", "BATCH"},
       ""},
      {"a FAIL",
       {"@label=$ :irc FAIL CHATHISTORY INVALID_TARGET #x :No such channel"},
       {"FAIL"},
       "FAIL CHATHISTORY INVALID_TARGET: No such channel"},
      {"a FAIL inside a batch",
       {"@label=$ :irc BATCH +b labeled-response", "@batch=b :irc FAIL REGISTER ACCOUNT_EXISTS acc :Taken",
        ":irc BATCH -b"},
       {"FAIL"},
       "FAIL REGISTER ACCOUNT_EXISTS: Taken"},
  };
  for (const auto& c : cases) {
    Conn conn;
    const std::string label = conn.requests.Start(7, {});
    for (std::string line : c.lines) {
      if (auto at = line.find('$'); at != std::string::npos) line.replace(at, 1, label);
      // Every line must be claimed, including the closing BATCH, which has no label and is matched
      // by its reference.
      EXPECT_TRUE(conn.Feed(line)) << c.name << ": " << line;
    }
    // An ASSERT, since the checks below index done[0].
    ASSERT_EQ(conn.done.size(), 1u) << c.name;
    EXPECT_EQ(conn.done[0].ID, 7u);
    EXPECT_EQ(Verbs(conn.done[0]), c.verbs) << c.name;
    EXPECT_EQ(conn.done[0].Err.Message(), c.err) << c.name;
    for (const auto& e : conn.done[0].Events) EXPECT_EQ(e->RenderTags.at("label"), label) << c.name;
    EXPECT_EQ(conn.requests.Waiting(), 0u);
  }
}

// With two requests waiting, lines without a label, with an unknown label or inside an unrelated
// batch must be neither claimed nor marked.
TEST(LabeledRequests, OtherLinesAreLeftAlone) {
  Conn conn;
  const std::string a = conn.requests.Start(1, {});
  const std::string b = conn.requests.Start(2, {});
  EXPECT_FALSE(conn.Feed(":bob!u@h PRIVMSG #c :hi"));
  EXPECT_FALSE(conn.Feed("@label=nosuch :irc 311 me bob u h * :Bob"));
  EXPECT_FALSE(conn.Feed(":irc BATCH +n netsplit a b"));
  EXPECT_FALSE(conn.Feed("@batch=n :bob!u@h QUIT :a b"));
  EXPECT_TRUE(conn.done.empty());
  EXPECT_TRUE(conn.events[0]->RenderTags.empty());
  // Answers out of order finish their own request.
  EXPECT_TRUE(conn.Feed("@label=" + b + " :irc ACK"));
  EXPECT_TRUE(conn.Feed("@label=" + a + " :irc ACK"));
  ASSERT_EQ(conn.done.size(), 2u);
  EXPECT_EQ(conn.done[0].ID, 2u);
  EXPECT_EQ(conn.done[1].ID, 1u);
}

// Deadlines are 30s, 10s and 60s. At 9s nothing ends; at 30s the first two do, the one due exactly
// then included, and they are reported in start order, 1 before 2.
TEST(LabeledRequests, TimeoutAndDisconnect) {
  LabeledRequests r;
  const time_point t0{};
  r.Start(1, t0 + 30s);
  r.Start(2, t0 + 10s);
  r.Start(3, t0 + 60s);
  EXPECT_EQ(r.NextDeadline(), t0 + 10s);
  std::vector<LabeledRequests::Done> done;
  r.Expire(t0 + 9s, done);
  EXPECT_TRUE(done.empty());
  r.Expire(t0 + 30s, done);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].ID, 1u);
  EXPECT_EQ(done[1].ID, 2u);
  EXPECT_EQ(done[0].Err, ErrRequestTimeout);
  EXPECT_EQ(ErrRequestTimeout.Message(), "irc: request timed out");
  EXPECT_EQ(r.NextDeadline(), t0 + 60s);
  done.clear();
  // Only request 3 is left to abort, after which there is no deadline to wait for.
  r.Abort(ErrNoConnection, done);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Err, ErrNoConnection);
  EXPECT_FALSE(r.NextDeadline());
}

}  // namespace
}  // namespace irc::detail
