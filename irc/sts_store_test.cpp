/*
 * Checks how STS values are parsed and how the store handles expiry, persistence and file errors.
 * The store tests share a fixture with a temporary directory and a clock that moves only when a
 * test adds to now, so none of them has to sleep. An Error is true when something failed, so
 * EXPECT_FALSE around a store call that returns one means that the call succeeded.
 */
#include "irc/sts_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "irc/testing/certs.hpp"

namespace irc::detail {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

TEST(StsValue, ParsesWhatTheConnectionTypeNeeds) {
  struct Case {
    const char* value;
    bool secure;
    bool valid;
    std::uint16_t port;
    std::int64_t duration;  // -1: none
  } cases[] = {
      {"port=6697", false, true, 6697, -1},
      {"port=6697,duration=300", false, true, 6697, 300},
      {"duration=300,port=6697,preload", false, true, 6697, 300},
      {"port=6697,foo=bar,baz", false, true, 6697, -1},  // unknown keys ignored
      {"duration=300", false, false, 0, -1},             // plain text needs a port
      {"port=0", false, false, 0, -1},
      {"port=65536", false, false, 0, -1},
      {"port=+6697", false, false, 0, -1},
      {"port=66x", false, false, 0, -1},
      {"port=", false, false, 0, -1},
      {"port", false, false, 0, -1},
      {"", false, false, 0, -1},
      {"duration=2592000", true, true, 0, 2592000},
      {"duration=0", true, true, 0, 0},
      {"port=6697,duration=60", true, true, 6697, 60},
      {"port=6697", true, false, 6697, -1},  // TLS needs a duration
      {"duration=-5", true, false, 0, -1},
      {"duration=1e3", true, false, 0, -1},
      {"duration=", true, false, 0, -1},
      {"duration=99999999999999999999999", true, true, 0, 3153600000},  // a hundred years
      {"duration=60,duration=0", true, true, 0, 60},                    // the first counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.secure ? " (tls)" : " (plain)"));
    auto v = ParseStsValue(c.value, c.secure);
    // Stops the test on a mismatch, since the checks below read the value only where one was
    // expected.
    ASSERT_EQ(v.has_value(), c.valid);
    if (!v) continue;
    EXPECT_EQ(v->Port, c.port);
    // A table entry of -1 wants no duration at all, which differs from 0, where a duration must be
    // present and be zero.
    if (c.duration < 0) {
      EXPECT_FALSE(v->Duration);
    } else {
      ASSERT_TRUE(v->Duration);
      EXPECT_EQ(v->Duration->count(), c.duration);
    }
  }
  // The table does not look at the preload flag, so it is checked here.
  EXPECT_TRUE(ParseStsValue("port=1,preload", false)->Preload);
}

class StsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::MakeTempDir("irc-sts-");
    file = dir + "/sts.txt";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The lambda reads now at each call, so a store already built sees the clock move. It holds the
  // fixture's address and must not be used after the test ends.
  StsStore::Now clock() {
    return [this] { return now; };
  }
  std::string read() {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& text) {
    // Opening truncates the file, so each text replaces what the previous round left. The stream
    // closes on return, which flushes the text before a store reads it.
    std::ofstream out(file, std::ios::binary);
    out << text;
  }

  std::string dir, file;
  // A fixed start lets the tests spell out expiries: 1000 seconds later is 1800001000.
  system_clock::time_point now = system_clock::time_point(seconds(1800000000));
};

TEST_F(StsStoreTest, ExpiryRenewalAndRemoval) {
  StsStore s(file, clock());
  EXPECT_FALSE(s.Load());  // no file yet: no policy, no error
  EXPECT_FALSE(s.Lookup("irc.example.net"));

  // Stored in mixed case and looked up in lower case, which shows that the host is folded on both
  // sides.
  ASSERT_FALSE(s.Update("IRC.Example.NET", 6697, seconds(100)));
  auto p = s.Lookup("irc.example.net");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Port, 6697);
  EXPECT_EQ(p->Duration, seconds(100));
  EXPECT_EQ(p->Expires, now + seconds(100));

  // With the start as 0, the policy expires at 100. Renewed at 99, it expires at 199, so it is
  // found at 198 and gone at 199.
  now += seconds(99);
  EXPECT_TRUE(s.Lookup("irc.example.net"));
  // The secure connection closes: counted from now again.
  ASSERT_FALSE(s.Renew("irc.example.net"));
  now += seconds(99);
  EXPECT_TRUE(s.Lookup("irc.example.net"));
  now += seconds(1);
  EXPECT_FALSE(s.Lookup("irc.example.net"));
  // Too late to renew an expired policy.
  ASSERT_FALSE(s.Renew("irc.example.net"));
  EXPECT_FALSE(s.Lookup("irc.example.net"));

  ASSERT_FALSE(s.Update("irc.example.net", 6697, seconds(100)));
  ASSERT_FALSE(s.Update("other.example.net", 7000, seconds(100)));
  ASSERT_FALSE(s.Update("irc.example.net", 6697, seconds(0)));  // duration=0 removes
  EXPECT_FALSE(s.Lookup("irc.example.net"));
  EXPECT_TRUE(s.Lookup("other.example.net"));
  ASSERT_FALSE(s.Remove("other.example.net"));
  EXPECT_FALSE(s.Lookup("other.example.net"));
  // Renewing an unknown host changes nothing and is no error.
  EXPECT_FALSE(s.Renew("nobody.example.net"));
}

TEST_F(StsStoreTest, PersistsAcrossStoresAndDropsExpired) {
  {
    StsStore s(file, clock());
    ASSERT_FALSE(s.Update("a.example", 6697, seconds(1000)));
    ASSERT_FALSE(s.Update("b.example", 6698, seconds(10)));
  }
  // Now at 1800000020: b.example ran out at 1800000010, while a.example lasts until 1800001000.
  now += seconds(20);
  StsStore t(file, clock());
  ASSERT_FALSE(t.Load());
  auto a = t.Lookup("a.example");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Port, 6697);
  // The expiry comes from the file and is not counted again from the time of loading.
  EXPECT_EQ(a->Expires, system_clock::time_point(seconds(1800001000)));
  EXPECT_FALSE(t.Lookup("b.example"));
  ASSERT_FALSE(t.Renew("a.example"));
  EXPECT_THAT(read(), HasSubstr("a.example 6697 1000 1800001020\n"));
  // Load accepts the expired line for b.example; it is the save made by Renew that drops it.
  EXPECT_THAT(read(), ::testing::Not(HasSubstr("b.example")));
  // Only the file itself is left: the temporary one was renamed over it.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) entries++;
  EXPECT_EQ(entries, 1);
}

// The lines have a field missing, a field too many, or a port, duration or expiry out of range.
// The one that starts with good.example shows that a sound line is not kept when a later one is
// damaged.
TEST_F(StsStoreTest, DamagedFileIsReportedAndIgnored) {
  const char* damaged[] = {
      "a.example 6697 1000\n",
      "a.example 6697 1000 1800001000 extra\n",
      "a.example 0 1000 1800001000\n",
      "a.example 6697 -1 1800001000\n",
      "a.example 6697 1000 99999999999999999999\n",
      "good.example 6697 1000 1800001000\nbad\n",
      "\x01\x02garbage\xff\n",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    write(text);
    StsStore s(file, clock());
    Error err = s.Load();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(file));
    EXPECT_THAT(err.Message(), HasSubstr("damaged"));
    EXPECT_FALSE(s.Lookup("a.example"));
    EXPECT_FALSE(s.Lookup("good.example"));
    // The next change writes a sound file.
    ASSERT_FALSE(s.Update("c.example", 6697, seconds(5)));
    StsStore t(file, clock());
    EXPECT_FALSE(t.Load());
    EXPECT_TRUE(t.Lookup("c.example"));
  }
}

TEST_F(StsStoreTest, UnreadableAndUnwritableFiles) {
  // Reading a directory fails, and a regular file cannot be renamed over one, so both Load and
  // Update meet an error without any change of permissions.
  std::filesystem::create_directory(file);  // a directory where the file should be
  StsStore s(file, clock());
  EXPECT_TRUE(s.Load());
  Error err = s.Update("a.example", 6697, seconds(5));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("cannot write " + file));
  // The policy holds in memory even when the file cannot be written.
  EXPECT_TRUE(s.Lookup("a.example"));

  StsStore missingDir(dir + "/no/such/dir/sts.txt", clock());
  // A missing directory looks to Load like a missing file, so it is no error; Update fails because
  // the temporary file cannot be created there.
  EXPECT_FALSE(missingDir.Load());
  EXPECT_TRUE(missingDir.Update("a.example", 6697, seconds(5)));
}

TEST_F(StsStoreTest, InMemoryWithoutFile) {
  // With no file name, Load has nothing to read and Update skips the save, so both succeed.
  StsStore s({}, clock());
  EXPECT_FALSE(s.Load());
  EXPECT_FALSE(s.Update("a.example", 6697, seconds(5)));
  EXPECT_TRUE(s.Lookup("a.example"));
}

}  // namespace
}  // namespace irc::detail
