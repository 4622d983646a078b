// The client's SASL login against a real stack: InspIRCd with Atheme
// services. PLAIN and EXTERNAL log in; a wrong password and a mechanism the
// services lack fail; wrenshell never writes the password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "irc/client.hpp"
#include "irc/protocol/sasl_session.hpp"
#include "irc/testing/atheme.hpp"
#include "irc/testing/live_client.hpp"
#include "irc/testing/process.hpp"
#include "irc/tls_files.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using testing::AthemeStack;
using ::testing::HasSubstr;
using testing::LiveClient;
using ::testing::Not;

// Runs the client, and once the wrenshell program, through SASL logins on one shared server and
// services stack that knows a single account. Each client test builds a Config, adjusts it, hands
// it to a LiveClient and connects, then follows the login through named events: info.sasl or
// error.sasl for the result, hook.ready once registration is through. The wrenshell test looks for
// the same events in the program's output. The last test measures time and sets no limit on it
// beyond the wait for hook.ready.
constexpr const char* account = "alice";
constexpr const char* password = "wonderland7";
constexpr auto readyTimeout = 20s;

class SaslClientServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack = new AthemeStack();
    stack->RegisterAccount(account, password);
  }
  static void TearDownTestSuite() {
    delete stack;
    stack = nullptr;
  }

  // EXTERNAL leaves the user and password empty, so that a login can only come from the client
  // certificate. Any other mechanism gets valid credentials, which the failure tests then spoil
  // one at a time.
  static Config config(const std::string& nick, const std::string& mech = "PLAIN") {
    Config c;
    c.Nick = nick;
    c.User = nick;
    c.RealName = "SASL test";
    if (mech != "EXTERNAL") {
      c.SASLUser = account;
      c.SASLPassword = password;
    }
    c.SASLMechanism = mech;
    return c;
  }
  static std::string plainAddress() { return stack->Host() + ":" + std::to_string(stack->Port()); }

  static inline AthemeStack* stack = nullptr;
};

TEST_F(SaslClientServers, PlainLogsInAndRegisters) {
  LiveClient c(config("plainbot"));
  ASSERT_FALSE(c.client->Connect(plainAddress(), false));
  auto ok = c.Await("info.sasl", readyTimeout);
  ASSERT_TRUE(ok) << stack->LogText();
  EXPECT_EQ(ok->Text, account);
  ASSERT_TRUE(c.Await("hook.ready", readyTimeout));
  EXPECT_EQ(c.client->State().Account, account);
  EXPECT_FALSE(c.Seen("error.sasl", 0ms));
}

TEST_F(SaslClientServers, ExternalWithTheAccountsCertificate) {
  testing::CertificateOptions co;
  co.Names = {"plainbot.client"};
  auto mine = testing::MakeCertificates(co);
  std::string fingerprint;
  ASSERT_FALSE(CertificateFingerprint(mine.CertFile, fingerprint));
  // Neither the nick certbot nor the certificate's name matches the account; only this fingerprint
  // ties the certificate to alice.
  stack->AddCertificate(account, password, fingerprint);

  Config cfg = config("certbot", "EXTERNAL");
  cfg.CertFile = mine.CertFile;
  cfg.KeyFile = mine.KeyFile;
  cfg.CAFile = stack->Certs().CaFile;
  LiveClient c(cfg);
  Error err = c.client->Connect(stack->Host() + ":" + std::to_string(stack->TlsPort()), true);
  ASSERT_FALSE(err) << err.Message();
  auto ok = c.Await("info.sasl", readyTimeout);
  ASSERT_TRUE(ok) << stack->LogText();
  EXPECT_EQ(ok->Text, account);
  ASSERT_TRUE(c.Await("hook.ready", readyTimeout));
  EXPECT_EQ(c.client->State().Account, account);
  std::filesystem::remove_all(mine.Dir);
}

TEST_F(SaslClientServers, WrongPasswordFailsAndDoesNotRegister) {
  Config cfg = config("guessbot");
  cfg.SASLPassword = "guessed";
  LiveClient c(cfg);
  ASSERT_FALSE(c.client->Connect(plainAddress(), false));
  auto err = c.Await("error.sasl", readyTimeout);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text, HasSubstr("SASL authentication failed"));
  // This wait has to come before the two checks below. They allow no time of their own, and only
  // once the connection has ended can no late welcome arrive.
  EXPECT_TRUE(c.Seen("client.disconnect", 10s)) << "the failed login ends the connection";
  EXPECT_FALSE(c.Seen("packet.001", 0ms));
  EXPECT_FALSE(c.Seen("hook.ready", 0ms));
}

TEST_F(SaslClientServers, WrongPasswordWithContinueRegistersWithoutAnAccount) {
  Config cfg = config("contbot");
  cfg.SASLPassword = "guessed";
  // The same wrong password as in the test above, but now error.sasl must be followed by
  // hook.ready, with the account left empty.
  cfg.SASLContinueOnFailure = true;
  LiveClient c(cfg);
  ASSERT_FALSE(c.client->Connect(plainAddress(), false));
  ASSERT_TRUE(c.Await("error.sasl", readyTimeout));
  ASSERT_TRUE(c.Await("hook.ready", readyTimeout));
  EXPECT_EQ(c.client->State().Account, "");
}

TEST_F(SaslClientServers, ScramIsNotOfferedByThePackagedServices) {
  // A precondition: if the services did offer SCRAM, the error expected below would not occur. The
  // credentials are valid, so the mechanism is the only cause of failure.
  ASSERT_THAT(stack->Mechanisms(), Not(HasSubstr("SCRAM")));
  LiveClient c(config("scrambot", "SCRAM-SHA-256"));
  ASSERT_FALSE(c.client->Connect(plainAddress(), false));
  auto err = c.Await("error.sasl", readyTimeout);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text, "SASL mechanism not offered: SCRAM-SHA-256");
  EXPECT_FALSE(c.Seen("hook.ready", 0ms));
}

TEST_F(SaslClientServers, WrenshellNeverWritesThePassword) {
  testing::Process shell(
      {WRENSHELL_PATH, "-server", plainAddress(), "-nick", "shellbot", "-sasl-user", account, "-sasl-pass", password});
  ASSERT_TRUE(shell.WaitStdout("\"name\": \"hook.ready\"", 1, readyTimeout)) << shell.Stdout().substr(0, 4000);
  EXPECT_TRUE(shell.WaitStdout("\"name\": \"info.sasl\""));
  // Makes the shell print its client state, so the search below covers that output as well as the
  // login events. Waiting for the account shows that the reply has been written.
  ASSERT_TRUE(shell.Type("/clientstatus"));
  EXPECT_TRUE(shell.WaitStdout("\"account\": \"alice\"")) << shell.Stdout().substr(shell.Stdout().size() - 3000);
  // Closing the input ends the shell, and waiting for its exit comes before the search, so that
  // the output is searched after the last of it was produced.
  shell.CloseInput();
  EXPECT_EQ(shell.Wait(), 0);
  // PLAIN sends the password as base64 of NUL, account, NUL, password, so a log of the raw
  // exchange would reveal it without containing the word itself. Both forms are searched for. The
  // 7 counts the two NULs and the five letters of alice.
  const std::string plain = std::string("\0alice\0", 7) + password;
  for (const std::string& out : {shell.Stdout(), shell.Stderr()}) {
    EXPECT_THAT(out, Not(HasSubstr(password)));
    EXPECT_THAT(out, Not(HasSubstr(detail::Base64Encode(plain))));
  }
}

// Figures: how long a registration takes with and without the login.
TEST_F(SaslClientServers, TimeToReady) {
  constexpr int runs = 5;
  // Takes a copy, so sorting leaves the caller's runs in the order they happened for the lists
  // printed at the end. With 5 runs the index is 2, the middle value, which one slow run cannot
  // distort. The vector must not be empty.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> without, with;
  for (int i = 0; i < runs; ++i) {
    // Alternating the two kinds within each run spreads any drift in the machine's load over both
    // sets of figures.
    for (bool login : {false, true}) {
      // Each connection gets a nick of its own, timebot0p then timebot0s and so on, so it cannot
      // collide with an earlier one the server has yet to drop.
      Config cfg = config("timebot" + std::to_string(i) + (login ? "s" : "p"));
      if (!login) cfg.SASLUser.clear(), cfg.SASLPassword.clear(), cfg.SASLMechanism.clear();
      LiveClient c(cfg);
      // Started after the client is built, so the figure covers only connecting and registering.
      const auto start = std::chrono::steady_clock::now();
      ASSERT_FALSE(c.client->Connect(plainAddress(), false));
      ASSERT_TRUE(c.Await("hook.ready", readyTimeout));
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      (login ? with : without).push_back(ms);
      c.client->Quit("bye");
    }
  }
  std::printf("connect to hook.ready, median of %d: without SASL %.1f ms, with SASL PLAIN %.1f ms\n", runs,
              median(without), median(with));
  std::printf("  without:");
  for (double v : without) std::printf(" %.1f", v);
  std::printf("\n  with:   ");
  for (double v : with) std::printf(" %.1f", v);
  std::printf("\n");
}

}  // namespace
}  // namespace irc
