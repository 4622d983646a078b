// The SASL stack of the real-server tests: InspIRCd with Atheme services,
// spoken to by hand, so that a failure of the client's own tests can be told
// apart from a failure of the stack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <filesystem>

#include "irc/protocol/sasl_session.hpp"
#include "irc/testing/atheme.hpp"
#include "irc/tls_files.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using namespace irc::detail;
using testing::AthemeStack;
using ::testing::HasSubstr;
using testing::RawIrcClient;

// Drives SASL logins line by line against one server and services stack, started before the first
// test and deleted after the last. The tests share the account alice, so a change such as an added
// certificate stays for whatever runs later. The plain-text tests let begin() take a connection as
// far as the AUTHENTICATE request and then read the replies; the certificate test repeats those
// steps over its own TLS stream. CAP LS suspends registration until CAP END, so the exchange takes
// place before the welcome.
class SaslAtheme : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack = new AthemeStack();
    stack->RegisterAccount("alice", "wonderland7");
  }
  static void TearDownTestSuite() {
    delete stack;
    stack = nullptr;
  }

  // Requests sasl and starts the exchange, before registration.
  static void begin(RawIrcClient& c, const std::string& nick, const std::string& mech) {
    c.Send("CAP LS 302");
    c.Send("NICK " + nick);
    c.Send("USER " + nick + " 0 * :SASL test");
    ASSERT_TRUE(c.ReadUntil("CAP * LS"));
    c.Send("CAP REQ sasl");
    ASSERT_TRUE(c.ReadUntil("ACK :sasl"));
    c.Send("AUTHENTICATE " + mech);
  }

  // The number of the line that ends the exchange (903, 904, ...).
  static std::string outcome(RawIrcClient& c) {
    for (;;) {
      auto line = c.ReadLine();
      if (!line) return "timeout";
      // The first listed numeric decides, and other lines, such as a 900 or an AUTHENTICATE, are
      // skipped. The spaces keep digits inside a longer word from matching, and substr(1, 3)
      // strips them: " 904 " becomes "904".
      for (const char* n : {" 903 ", " 902 ", " 904 ", " 905 ", " 906 ", " 908 "})
        if (line->find(n) != std::string::npos) return std::string(n).substr(1, 3);
    }
  }

  static inline AthemeStack* stack = nullptr;
};

TEST_F(SaslAtheme, OffersPlainAndExternal) {
  EXPECT_THAT(stack->Mechanisms(), HasSubstr("PLAIN"));
  EXPECT_THAT(stack->Mechanisms(), HasSubstr("EXTERNAL"));
}

TEST_F(SaslAtheme, PlainLogsInAndRegisters) {
  RawIrcClient c(stack->Host(), stack->Port());
  begin(c, "alicebot", "PLAIN");
  auto go = c.ReadUntil("AUTHENTICATE");
  ASSERT_TRUE(go);
  // Real servers send the go-ahead with a colon.
  EXPECT_EQ(*go, "AUTHENTICATE :+");
  // The explicit length keeps the NUL bytes, the first of which would otherwise leave the string
  // empty: 1 + 5 + 1 + 11 = 18 for the two separators, alice and the password.
  for (auto& l : AuthenticateLines(std::string("\0alice\0wonderland7", 18))) c.Send(l);
  auto account = c.ReadUntil(" 900 ");
  ASSERT_TRUE(account) << stack->LogText();
  EXPECT_THAT(*account, HasSubstr(" alice :You are now logged in as alice"));
  EXPECT_TRUE(c.ReadUntil(" 903 "));
  c.Send("CAP END");
  EXPECT_TRUE(c.ReadUntil(" 001 alicebot "));
}

TEST_F(SaslAtheme, WrongPasswordFails) {
  RawIrcClient c(stack->Host(), stack->Port());
  begin(c, "mallory", "PLAIN");
  ASSERT_TRUE(c.ReadUntil("AUTHENTICATE"));
  for (auto& l : AuthenticateLines(std::string("\0alice\0guessed", 14))) c.Send(l);
  EXPECT_EQ(outcome(c), "904");
}

TEST_F(SaslAtheme, ScramIsNotOffered) {
  // Debian's Atheme 7.2 has no SCRAM module: the mechanism is refused.
  EXPECT_THAT(stack->Mechanisms(), ::testing::Not(HasSubstr("SCRAM")));
  RawIrcClient c(stack->Host(), stack->Port());
  begin(c, "scrammer", "SCRAM-SHA-256");
  EXPECT_EQ(outcome(c), "908");
}

TEST_F(SaslAtheme, ExternalWithTheAccountsCertificate) {
  testing::CertificateOptions co;
  co.Names = {"alice.client"};
  auto mine = testing::MakeCertificates(co);
  std::string fingerprint;
  ASSERT_FALSE(CertificateFingerprint(mine.CertFile, fingerprint));
  // The fingerprint has to be on the account before AUTHENTICATE EXTERNAL is sent, because the
  // exchange below carries no password.
  stack->AddCertificate("alice", "wonderland7", fingerprint);

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ASSERT_FALSE(UseCAFile(ctx.native_handle(), stack->Certs().CaFile));
  ASSERT_FALSE(UseClientCertificate(ctx.native_handle(), mine.CertFile, mine.KeyFile));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  ctx.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  // The stream takes its certificate, trust and verification settings from ctx when it is created,
  // so they must all be set before this.
  asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
  s.lowest_layer().connect({asio::ip::make_address(stack->Host()), stack->TlsPort()});
  s.handshake(asio::ssl::stream_base::client);

  std::string buf;
  auto send = [&](const std::string& l) { asio::write(s, asio::buffer(l + "\r\n")); };
  // Lines until one contains want (the stream is blocking; the server
  // answers each step well within the test's own timeout).
  auto until = [&](const std::string& want) {
    for (;;) {
      std::size_t end = buf.find("\r\n");
      if (end == std::string::npos) {
        asio::error_code ec;
        // This appends to buf and may take in more than one line. The surplus waits for the next
        // pass or call: with "A\r\nB\r\n", end is 1, the line is "A" and "B\r\n" remains. A read
        // error gives an empty string, which the callers compare with "".
        asio::read_until(s, asio::dynamic_buffer(buf), "\r\n", ec);
        if (ec) return std::string();
        continue;
      }
      std::string line = buf.substr(0, end);
      buf.erase(0, end + 2);
      if (line.find(want) != std::string::npos) return line;
    }
  };
  send("CAP LS 302");
  send("NICK alicecert");
  send("USER alicecert 0 * :EXTERNAL test");
  ASSERT_NE(until("CAP * LS"), "");
  send("CAP REQ sasl");
  ASSERT_NE(until("ACK"), "");
  send("AUTHENTICATE EXTERNAL");
  ASSERT_NE(until("AUTHENTICATE"), "");
  for (auto& l : AuthenticateLines(NewSaslExternal()->Start().Payload)) send(l);
  // Matches any numeric from 900 to 909, so a refusal is returned and shown by the checks below
  // instead of being skipped while waiting for a 900 that never comes.
  std::string logged = until(" 90");
  EXPECT_THAT(logged, HasSubstr(" 900 ")) << stack->LogText();
  ASSERT_THAT(logged, HasSubstr(" alice :You are now logged in as alice"));
  EXPECT_NE(until(" 903 "), "");
  std::filesystem::remove_all(mine.Dir);
}

}  // namespace
}  // namespace irc
