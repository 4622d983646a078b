// The client's TLS settings against the scripted TLS server: the client
// certificate it presents, the CA file it trusts, and the host name it checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "irc/client.hpp"
#include "irc/testing/certs.hpp"
#include "irc/testing/script_server.hpp"
#include "irc/tls_files.hpp"

namespace irc {
namespace {

using testing::Certificates;
using ::testing::HasSubstr;
using testing::ScriptServer;

// The two certificate sets are made once for the whole suite, since the tests share them through
// static pointers. The context is each test's own: TearDown cancels it, so a client of one test
// cannot reach into the next.
class TlsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = new Certificates(testing::MakeCertificates());
    testing::CertificateOptions mine;
    mine.Names = {"bot.example"};
    client = new Certificates(testing::MakeCertificates(mine));
    // The system store must not be what makes a connection pass.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
  static void TearDownTestSuite() {
    // The directories go first: their paths live in the objects deleted below.
    std::filesystem::remove_all(certs->Dir);
    std::filesystem::remove_all(client->Dir);
    delete certs;
    delete client;
  }
  void TearDown() override { root->Cancel(); }

  // Connects to host:port of a fresh TLS server that asks for a client
  // certificate; returns Connect's error and what the server saw.
  Error connect(const Config& config, const std::string& host, std::string* fingerprint = nullptr,
                const Certificates* serverCerts = certs) {
    ScriptServer server(ScriptServer::TlsFiles{serverCerts->CertFile, serverCerts->KeyFile, true});
    auto c = New(root, config);
    Error err;
    // Connect waits for the dial's outcome, handshake included, so it runs on a thread of its own
    // while this one accepts.
    std::jthread dialer([&] { err = c->Connect(host + ":" + std::to_string(server.Port()), true); });
    const bool accepted = server.Accept();
    // The dialer writes err and holds references to locals; only after the join may err be read.
    dialer.join();
    if (!err) {
      // Accept's result counts only when the client connected: a refused handshake may look either
      // way to the server.
      EXPECT_TRUE(accepted);
      // A line that arrives shows the encrypted stream works in both senses: handshake done, data
      // readable. The fingerprint is taken after it, and stays untouched when Connect fails.
      EXPECT_TRUE(server.ExpectLine("CAP LS 302"));
      if (fingerprint) *fingerprint = server.PeerFingerprint();
    }
    c->Destroy();
    return err;
  }

  // Null until SetUpTestSuite runs. The default argument of connect reads certs at each call, so
  // it sees the pointer set there.
  static inline Certificates* certs = nullptr;
  static inline Certificates* client = nullptr;
  ContextPtr root = Context::Background();
};

TEST_F(TlsClient, PresentsTheClientCertificate) {
  std::string want;
  ASSERT_FALSE(CertificateFingerprint(client->CertFile, want));
  // The key in its own file, and certificate and key in one file.
  const std::string combined = client->Dir + "/combined.pem";
  // Without options copy_file throws when the target exists, so the name must be new in this
  // directory.
  std::filesystem::copy_file(client->CertFile, combined);
  {
    // Appending keeps the certificate first. The block's end closes both streams, so the key is on
    // disk before a client reads the file.
    std::ofstream out(combined, std::ios::app);
    std::ifstream in(client->KeyFile);
    out << in.rdbuf();
  }
  struct Case {
    // An empty key path makes the loader look for the key in the certificate's file.
    std::string cert, key;
  } cases[] = {{client->CertFile, client->KeyFile}, {combined, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    Config config;
    config.CAFile = certs->CaFile;
    config.CertFile = c.cert;
    config.KeyFile = c.key;
    std::string seen;
    Error err = connect(config, "localhost", &seen);
    ASSERT_FALSE(err) << err.Message();
    // Both cases hold the same certificate, so one fingerprint serves both. The comparison needs
    // the server to use the same form: lowercase hex of the SHA-256 digest, 64 characters.
    EXPECT_EQ(seen, want);
  }
  // Without one, none is presented.
  Config none;
  none.CAFile = certs->CaFile;
  // Starts as something other than empty, so that the empty string below must have come from the
  // server's answer.
  std::string seen = "?";
  ASSERT_FALSE(connect(none, "localhost", &seen));
  EXPECT_EQ(seen, "");
}

TEST_F(TlsClient, TrustsTheCAFileAndChecksTheHostName) {
  struct Case {
    std::string name;
    std::string caFile;
    std::string host;
    // The colon matters: OpenSSL's bare message lacks it, so a match shows that TlsErrorText put
    // the verification's reason in its place.
    std::string failure;  // empty: the connection is made
    const Certificates* server = certs;
  } cases[] = {
      {"the test CA, by name", certs->CaFile, "localhost", ""},
      {"the test CA, by address", certs->CaFile, "127.0.0.1", ""},
      {"no CA file: the system's store", "", "localhost", "certificate verify failed: "},
      {"an unrelated CA", certs->OtherCaFile, "localhost", "certificate verify failed: "},
      // The other set's certificate names bot.example only.
      {"a trusted certificate for another name", client->CaFile, "127.0.0.1",
       "certificate verify failed: IP address mismatch", client},
      {"a trusted certificate for another name, by name", client->CaFile, "localhost",
       "certificate verify failed: hostname mismatch", client},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.CAFile = c.caFile;
    Error err = connect(config, c.host, nullptr, c.server);
    if (c.failure.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr(c.failure));
    }
  }
}

TEST_F(TlsClient, UnusableFilesFailTheConnection) {
  struct Case {
    std::string name;
    Config config;
  } cases[] = {
      {"missing CA file",
       [] {
         Config c;
         c.CAFile = "/nonexistent/ca.pem";
         return c;
       }()},
      {"key of another certificate",
       [] {
         // Each file is readable and valid alone, and the CA is the right one; only the pairing of
         // key and certificate can fail.
         Config c;
         c.CAFile = certs->CaFile;
         c.CertFile = client->CertFile;
         c.KeyFile = certs->KeyFile;
         return c;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = New(root, c.config);
    ScriptServer server(ScriptServer::TlsFiles{certs->CertFile, certs->KeyFile, true});
    // Called directly, with no thread running Accept: the failure has to come from the client's
    // side alone.
    Error err = cl->Connect(server.Address(), true);
    EXPECT_TRUE(err);
    EXPECT_FALSE(cl->Connected());
    cl->Destroy();
  }
}

}  // namespace
}  // namespace irc
