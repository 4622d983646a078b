// TLS connections: the server's certificate is verified against the host part
// of the address unless verification is switched off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "irc/client.hpp"
#include "irc/testing/certs.hpp"
#include "irc/testing/script_server.hpp"

namespace irc {
namespace {

using testing::Certificates;
using testing::ScriptServer;

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trusted = new Certificates(testing::MakeCertificates());
    testing::CertificateOptions other;
    other.Names = {"other.example"};
    misnamed = new Certificates(testing::MakeCertificates(other));
    trust(*trusted);
  }

  // The client trusts exactly one CA, through OpenSSL's default paths, which
  // are read whenever a client TLS context is made.
  static void trust(const Certificates& certs) { setenv("SSL_CERT_FILE", certs.CaFile.c_str(), 1); }

  Error connect(const Certificates& certs, const std::string& host, bool skipVerify, bool* accepted) {
    ScriptServer server(ScriptServer::TlsFiles{certs.CertFile, certs.KeyFile});
    Config config;
    config.SkipSSLVerification = skipVerify;
    auto client = New(root, config);
    Error err;
    std::jthread dialer([&] { err = client->Connect(host + ":" + std::to_string(server.Port()), true); });
    *accepted = server.Accept();
    dialer.join();
    if (!err) {
      EXPECT_TRUE(server.ExpectLine("CAP LS 302")) << "registration flows over TLS";
      EXPECT_TRUE(client->Connected());
    }
    return err;
  }

  void TearDown() override { root->Cancel(); }

  static inline Certificates* trusted = nullptr;
  static inline Certificates* misnamed = nullptr;
  ContextPtr root = Context::Background();
};

TEST_F(Tls, VerifiedByNameAndByAddress) {
  bool accepted = false;
  Error err = connect(*trusted, "localhost", false, &accepted);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(accepted);
  err = connect(*trusted, "127.0.0.1", false, &accepted);
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(Tls, RefusedOnNameMismatchOrUnknownAuthority) {
  bool accepted = false;
  // A certificate for localhost from a CA the client does not trust.
  Error err = connect(*misnamed, "127.0.0.1", false, &accepted);
  EXPECT_TRUE(err) << "an unknown CA must be refused";
  // A trusted CA, but the certificate names another host.
  trust(*misnamed);
  err = connect(*misnamed, "localhost", false, &accepted);
  trust(*trusted);
  EXPECT_TRUE(err) << "a certificate for other.example must not pass for localhost";
  EXPECT_NE(err.Message().find("certificate verify failed"), std::string::npos) << err.Message();
}

TEST_F(Tls, SkipVerificationAcceptsAnyCertificate) {
  bool accepted = false;
  Error err = connect(*misnamed, "localhost", true, &accepted);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(accepted);
}

TEST_F(Tls, PlainServerFailsTheHandshake) {
  ScriptServer plain;
  auto client = New(root, {});
  Error err;
  std::jthread dialer([&] { err = client->Connect(plain.Address(), true); });
  ASSERT_TRUE(plain.Accept());
  plain.SendLine(":irc.test NOTICE * :not TLS");
  dialer.join();
  EXPECT_TRUE(err);
  EXPECT_FALSE(client->Connected());
}

}  // namespace
}  // namespace irc
