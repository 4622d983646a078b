// Strict transport security in the client, against a plain and a TLS
// scripted server on loopback: the upgrade of a plain connection, the policy
// a secure one stores, and how a stored policy steers later connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "irc/client.hpp"
#include "irc/sts_store.hpp"
#include "irc/testing/certs.hpp"
#include "irc/testing/client_harness.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using detail::StsStore;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScriptServer;

const testing::Certificates& certs() {
  static const testing::Certificates c = testing::MakeCertificates();
  return c;
}

const std::vector<std::string> registration{"CAP LS 302", "NICK Test", "USER test 8 * :..."};

// Stores a policy for 127.0.0.1 the way an earlier run of the client would
// have, as if it had been made `ago`.
void remember(const std::string& file, std::uint16_t port, std::chrono::seconds duration, std::chrono::seconds ago) {
  const auto then = std::chrono::system_clock::now() - ago;
  StsStore s(file, [then] { return then; });
  ASSERT_FALSE(s.Load());
  ASSERT_FALSE(s.Update("127.0.0.1", port, duration));
}

// The servers exist before the client, so a policy naming their ports can be
// in the file the client reads when it is made.
struct Servers {
  ScriptServer tls{ScriptServer::TlsFiles{certs().CertFile, certs().KeyFile}};
  ScriptServer decoy;  // plain text, where no policy should lead
};

struct Sts : Servers, testing::ClientHarness {
  using Before = std::function<void(const std::string& file, Servers&)>;

  explicit Sts(std::string dir = testing::MakeTempDir("sts-client"), Before before = {})
      : ClientHarness(prepare(dir, before)), dir(dir), file(dir + "/policies") {}
  ~Sts() { std::filesystem::remove_all(dir); }

  Config prepare(const std::string& d, const Before& before) {
    if (before) before(d + "/policies", *this);
    Config c = testing::TestConfig();
    c.CAFile = certs().CaFile;
    c.STSFile = d + "/policies";
    return c;
  }

  // Connects and waits for the connection on `at` (a TLS handshake needs
  // both ends at once); returns Connect's error.
  Error ConnectAt(const std::string& address, bool tls, ScriptServer& at, bool* accepted = nullptr) {
    Error err;
    std::jthread dialer([&] { err = client->Connect(address, tls); });
    const bool ok = at.Accept(2s);
    if (accepted) *accepted = ok;
    dialer.join();
    return err;
  }

  // The stored policy of 127.0.0.1, as a fresh store reads the file.
  std::optional<detail::StsPolicy> Stored(StsStore::Now now = {}) {
    StsStore s(file, std::move(now));
    EXPECT_FALSE(s.Load());
    return s.Lookup("127.0.0.1");
  }

  // A TLS connection told "sts=duration=D": the client stores the policy.
  void LearnPolicy(std::chrono::seconds duration) {
    ASSERT_FALSE(ConnectAt(tls.Address(), true, tls));
    EXPECT_EQ(tls.ReadLines(3), registration);
    tls.SendLine("CAP * LS :server-time sts=duration=" + std::to_string(duration.count()));
    EXPECT_EQ(tls.ReadLine(), "CAP REQ :server-time");
  }

  std::string dir, file;
};

TEST(StsClient, PlainConnectionUpgradesBeforeRegistering) {
  Sts h;
  EXPECT_EQ(h.Connect(), registration);
  h.server.SendLine("CAP * LS :server-time sts=port=" + std::to_string(h.tls.Port()) + ",duration=300,foo=bar");
  ASSERT_TRUE(h.tls.Accept()) << "the client moves to TLS on the policy's port";
  // The plain connection asked for nothing and ended.
  EXPECT_EQ(h.server.ReadLine(), std::nullopt);
  EXPECT_THAT(h.server.Pending(), Not(HasSubstr("CAP REQ")));
  EXPECT_EQ(h.tls.ReadLines(3), registration);
  // A plain connection's duration is no policy; the secure one's is.
  EXPECT_FALSE(h.Stored());
  h.tls.SendLine("CAP * LS :sts=duration=300 server-time");
  EXPECT_EQ(h.tls.ReadLine(), "CAP REQ :server-time");
  auto p = h.Stored();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Port, h.tls.Port());
  EXPECT_EQ(p->Duration, 300s);
  EXPECT_TRUE(h.client->Connected());
  auto names = h.rec.Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "client.reconnecting"), 0);
}

// The upgrade comes before registering or not at all: once welcomed, a plain
// connection offered a policy (in CAP NEW or a later listing) stays as it is.
TEST(StsClient, APlainConnectionOnceWelcomedStays) {
  const struct {
    std::string name;
    std::string offer;  // followed by the TLS server's port
  } cases[] = {
      {"CAP NEW", ":irc.test CAP Test NEW :sts=duration=300,port="},
      {"a later listing", ":irc.test CAP Test LS :server-time sts=duration=300,port="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sts h;
    ASSERT_TRUE(h.Register());
    const auto before = h.rec.Names().size();
    h.server.SendLine(c.offer + std::to_string(h.tls.Port()));
    ASSERT_TRUE(h.rec.Next("packet.cap"));
    // An upgrade would have ended this connection before the marker's turn.
    for (const auto& line : h.LinesSoFar()) EXPECT_THAT(line, Not(HasSubstr("sts"))) << line;
    EXPECT_TRUE(h.client->Connected());
    const auto names = h.rec.Names();
    EXPECT_EQ(std::count(names.begin() + long(before), names.end(), "client.disconnect"), 0);
    EXPECT_FALSE(h.Stored());
  }
}

TEST(StsClient, OffersThatAreNoPolicy) {
  // Each listing goes on to an ordinary request: "sts" is never asked for,
  // and a value missing its connection type's part is ignored whole.
  struct Case {
    std::string name;
    bool secure;
    std::string listing;
    std::string request;
  } cases[] = {
      {"plain without port", false, "sts=duration=300 server-time", "CAP REQ :server-time"},
      {"plain with a bad port", false, "sts=port=0,duration=300 server-time", "CAP REQ :server-time"},
      {"plain bare sts", false, "sts server-time", "CAP REQ :server-time"},
      {"secure without duration", true, "sts=port=6697 server-time", "CAP REQ :server-time"},
      {"secure with a bad duration", true, "server-time sts=duration=soon", "CAP REQ :server-time"},
      {"sts alone", true, "sts=port=6697", "CAP END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sts h;
    ScriptServer& at = c.secure ? h.tls : h.server;
    ASSERT_FALSE(h.ConnectAt(at.Address(), c.secure, at));
    EXPECT_EQ(at.ReadLines(3), registration);
    at.SendLine("CAP * LS :" + c.listing);
    EXPECT_EQ(at.ReadLine(), c.request);
    EXPECT_FALSE(h.Stored());
    EXPECT_FALSE(std::filesystem::exists(h.file));
  }
  // With STS off an upgrade offer changes nothing on the wire.
  testing::ClientHarness off;
  EXPECT_EQ(off.Connect(), registration);
  off.server.SendLine("CAP * LS :server-time sts=port=6697,duration=300");
  EXPECT_EQ(off.server.ReadLine(), "CAP REQ :server-time");
}

TEST(StsClient, StoredPolicyTakesPlainConnectsToTls) {
  Sts h;
  h.LearnPolicy(300s);
  ASSERT_TRUE(h.Stored());
  // The file was replaced whole: no temporary file is left beside it.
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(h.dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);

  // A plain Connect to the host goes to TLS on the policy's port; the plain
  // server sees nothing.
  bool accepted = false;
  EXPECT_FALSE(h.ConnectAt(h.server.Address(), false, h.tls, &accepted));
  EXPECT_TRUE(accepted);
  EXPECT_EQ(h.tls.ReadLines(3), registration);
  EXPECT_FALSE(h.server.Accept(200ms));

  // So does a new client reading the same file.
  std::filesystem::create_directories(h.dir + "/other");
  std::filesystem::copy_file(h.file, h.dir + "/other/policies");
  Sts other(h.dir + "/other");
  EXPECT_FALSE(other.ConnectAt(other.server.Address(), false, h.tls, &accepted));
  EXPECT_TRUE(accepted);
}

TEST(StsClient, TlsFailureUnderAPolicyIsAnErrorNeverPlainText) {
  // The policy names a plain-text server's port: the handshake fails there.
  Sts h(testing::MakeTempDir("sts-client"),
        [](const std::string& file, Servers& s) { remember(file, s.decoy.Port(), 300s, 0s); });
  Error err;
  {
    std::jthread dialer([&] { err = h.client->Connect(h.server.Address(), false); });
    ASSERT_TRUE(h.decoy.Accept());
    h.decoy.SendLine(":irc.test NOTICE * :plain text here");
  }
  EXPECT_TRUE(err) << "a failed TLS connection is an error";
  EXPECT_THAT(err.Message(), HasSubstr("tls"));
  EXPECT_FALSE(h.client->Connected());
  EXPECT_THAT(h.decoy.Pending(), Not(HasSubstr("CAP LS")));
  EXPECT_THAT(h.decoy.Pending(), Not(HasSubstr("NICK")));
  EXPECT_FALSE(h.server.Accept(200ms));
}

TEST(StsClient, DurationZeroRemovesAndCapNewUpdates) {
  Sts h;
  h.LearnPolicy(300s);
  h.tls.SendLine("CAP * ACK :server-time");
  EXPECT_EQ(h.tls.ReadLine(), "CAP END");
  // CAP DEL of sts changes nothing.
  h.tls.SendLine("CAP Test DEL :sts");
  // The PING's answer comes after the CAP line is handled, and nothing before it.
  h.tls.SendLine("PING :del");
  EXPECT_EQ(h.tls.ReadLine(), "PONG :del");
  ASSERT_TRUE(h.Stored());
  EXPECT_EQ(h.Stored()->Duration, 300s);
  // CAP NEW carries a new policy; sts is not requested.
  h.tls.SendLine("CAP Test NEW :sts=duration=9000");
  h.tls.SendLine("PING :new");
  EXPECT_EQ(h.tls.ReadLine(), "PONG :new");
  ASSERT_TRUE(h.Stored());
  EXPECT_EQ(h.Stored()->Duration, 9000s);
  h.tls.SendLine("CAP Test NEW :away-notify sts=duration=0");
  EXPECT_EQ(h.tls.ReadLine(), "CAP REQ :away-notify");
  EXPECT_FALSE(h.Stored()) << "duration=0 removes the policy";

  // Without the policy a plain Connect stays plain.
  bool accepted = false;
  EXPECT_FALSE(h.ConnectAt(h.server.Address(), false, h.server, &accepted));
  EXPECT_TRUE(accepted);
  EXPECT_EQ(h.server.ReadLines(3), registration);
}

TEST(StsClient, ExpiredPolicyIsNotApplied) {
  // Expired an hour ago.
  Sts h(testing::MakeTempDir("sts-client"),
        [](const std::string& file, Servers& s) { remember(file, s.tls.Port(), 3600s, 7200s); });
  bool accepted = false;
  EXPECT_FALSE(h.ConnectAt(h.server.Address(), false, h.server, &accepted));
  EXPECT_TRUE(accepted);
  EXPECT_EQ(h.server.ReadLines(3), registration);
}

TEST(StsClient, PolicyIsCountedAgainWhenASecureConnectionCloses) {
  // Ten minutes left.
  Sts h(testing::MakeTempDir("sts-client"),
        [](const std::string& file, Servers& s) { remember(file, s.tls.Port(), 3600s, 3000s); });
  bool accepted = false;
  EXPECT_FALSE(h.ConnectAt(h.server.Address(), false, h.tls, &accepted));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(h.tls.ReadLines(3), registration);
  h.tls.Close();
  ASSERT_TRUE(h.rec.Next("client.disconnect"));
  // Half an hour from now the policy would have lapsed without the renewal.
  const auto later = std::chrono::system_clock::now() + 30min;
  auto p = h.Stored([later] { return later; });
  ASSERT_TRUE(p) << "renewed when the secure connection closed";
  EXPECT_EQ(p->Port, h.tls.Port());
}

TEST(StsClient, DamagedFileIsReportedAndIgnored) {
  const char* damaged[] = {
      "127.0.0.1 notaport 300 99999999999\n",
      "127.0.0.1 6697\n",
      "\x01\x02\xff garbage without end",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    const std::string dir = testing::MakeTempDir("sts-damaged");
    { std::ofstream(dir + "/policies", std::ios::binary) << text; }
    Sts h(dir);
    bool accepted = false;
    EXPECT_FALSE(h.ConnectAt(h.server.Address(), false, h.server, &accepted));
    EXPECT_TRUE(accepted) << "the damaged policy is not applied";
    auto err = h.rec.Next("error.sts");
    ASSERT_TRUE(err);
    EXPECT_THAT(err->Text, HasSubstr(h.file));
    EXPECT_EQ(h.server.ReadLines(3), registration);
    // The next policy replaces the damaged file.
    h.LearnPolicy(300s);
    EXPECT_TRUE(h.Stored());
  }
}

}  // namespace
}  // namespace irc
