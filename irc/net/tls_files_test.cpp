/*
 * Checks the certificate file functions against real PEM files, the openssl command line tool and
 * a live TLS handshake. The fixture makes two independent sets of certificates once for the whole
 * suite; the second supplies what must not match the first. The checks return an Error that tests
 * false on success, so EXPECT_FALSE means accepted. For the handshake, a server thread passes the
 * client's fingerprint back through a future while the test's own thread connects.
 */
#include "irc/tls_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "irc/testing/certs.hpp"

namespace irc {
namespace {

using testing::Certificates;
using ::testing::HasSubstr;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class TlsFiles : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the tests share these files and must leave them as
  // they are. What a test adds goes into dir under a name of its own, and is removed with dir at
  // teardown.
  static void SetUpTestSuite() {
    certs = new Certificates(testing::MakeCertificates());
    other = new Certificates(testing::MakeCertificates());
    dir = certs->Dir;
    combined = dir + "/combined.pem";
    spit(combined, slurp(certs->CertFile) + slurp(certs->KeyFile));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(certs->Dir);
    std::filesystem::remove_all(other->Dir);
    delete certs;
    delete other;
  }

  static inline Certificates* certs;
  static inline Certificates* other;
  static inline std::string dir, combined;
};

TEST_F(TlsFiles, ChecksClientCertificates) {
  EXPECT_FALSE(CheckClientCertificate(combined));
  EXPECT_FALSE(CheckClientCertificate(certs->CertFile, certs->KeyFile));
  EXPECT_FALSE(CheckClientCertificate(combined, certs->KeyFile));

  std::string encrypted = dir + "/encrypted.key";
  {
    FILE* in = std::fopen(certs->KeyFile.c_str(), "r");
    EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    FILE* out = std::fopen(encrypted.c_str(), "w");
    char pass[] = "secret";
    // With no callback, OpenSSL takes the last argument as the NUL-terminated pass phrase. The key
    // does belong to the certificate, so its encryption is the only reason left to refuse it.
    PEM_write_PrivateKey(out, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, pass);
    std::fclose(out);
    EVP_PKEY_free(key);
  }
  std::string empty = dir + "/empty.pem";
  spit(empty, "");

  // An empty key means that the key is looked for in the certificate file, hence "no private key
  // in" that same file for a certificate alone. Messages are compared whole, so each case also
  // pins which file gets the blame.
  struct Case {
    std::string cert, key, message;
  } cases[] = {
      {dir + "/missing.pem", "", "cannot read certificate file " + dir + "/missing.pem: No such file or directory"},
      {dir, "", "cannot read certificate file " + dir + ": not a regular file"},
      {certs->CertFile, dir + "/missing.key",
       "cannot read key file " + dir + "/missing.key: No such file or directory"},
      {empty, "", "no certificate in " + empty},
      {certs->KeyFile, "", "no certificate in " + certs->KeyFile},
      {certs->CertFile, "", "no private key in " + certs->CertFile},
      {certs->CertFile, certs->CertFile, "no private key in " + certs->CertFile},
      {certs->CertFile, other->KeyFile,
       "the private key in " + other->KeyFile + " does not match the certificate in " + certs->CertFile},
      {certs->CertFile, encrypted,
       "the private key in " + encrypted + " is encrypted; only keys without a pass phrase are supported"},
      {"", "", "no certificate file given"},
  };
  for (const auto& c : cases) {
    Error err = CheckClientCertificate(c.cert, c.key);
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST_F(TlsFiles, ChecksCAFiles) {
  EXPECT_FALSE(CheckCAFile(certs->CaFile));
  std::string bundle = dir + "/bundle.pem";
  spit(bundle, slurp(certs->CaFile) + slurp(other->CaFile));
  EXPECT_FALSE(CheckCAFile(bundle));
  EXPECT_EQ(CheckCAFile(certs->KeyFile).Message(), "no CA certificate in " + certs->KeyFile);
  EXPECT_THAT(CheckCAFile(dir + "/none.pem").Message(), HasSubstr("cannot read CA file " + dir + "/none.pem"));
}

TEST_F(TlsFiles, FingerprintMatchesOpenSslTool) {
  std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in " + certs->CertFile;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[256] = {};
  ASSERT_TRUE(std::fgets(buf, sizeof buf, p));
  ::pclose(p);
  // "sha256 Fingerprint=AB:CD:..."
  std::string line = buf, want;
  // Starts past the "=" because the label has hex digits of its own: "sha256 Fingerprint" would
  // add "a256fe". Colons and the newline drop out, so "AB:CD" becomes "abcd".
  for (char c : line.substr(line.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) want += char(std::tolower(c));
  ASSERT_EQ(want.size(), 64u);

  std::string got;
  EXPECT_FALSE(CertificateFingerprint(combined, got));
  EXPECT_EQ(got, want);
  // got still holds the fingerprint from the call above, so this shows that a failure empties it.
  EXPECT_TRUE(CertificateFingerprint(dir + "/nothing.pem", got));
  EXPECT_EQ(got, "");

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  EXPECT_EQ(CertificateFingerprint(ctx.native_handle()), "");
  ASSERT_FALSE(UseClientCertificate(ctx.native_handle(), certs->CertFile, certs->KeyFile));
  EXPECT_EQ(CertificateFingerprint(ctx.native_handle()), want);
}

// A TLS server on loopback that asks for a client certificate and reports
// the fingerprint of the one it got (empty for none), or the handshake error.
class FingerprintServer {
 public:
  // Port 0 lets the system choose a free one. The acceptor listens from its construction on, so a
  // client can connect before the thread has reached accept.
  explicit FingerprintServer(const Certificates& c)
      : ctx(asio::ssl::context::tls_server), acceptor(io, {asio::ip::address_v4::loopback(), 0}) {
    ctx.use_certificate_chain_file(c.CertFile);
    ctx.use_private_key_file(c.KeyFile, asio::ssl::context::pem);
    // Makes the server ask for a certificate; a client that sends none still gets through, as
    // verify_fail_if_no_peer_cert is not set.
    ctx.set_verify_mode(asio::ssl::verify_peer);
    // Accepts whatever arrives: this context has no CA loaded that could vouch for the client.
    ctx.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
    thread = std::thread([this] {
      asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
      acceptor.accept(s.lowest_layer());
      asio::error_code ec;
      s.handshake(asio::ssl::stream_base::server, ec);
      std::string fp;
      // SSL_get1 hands over a reference of its own, released by X509_free below.
      if (X509* peer = SSL_get1_peer_certificate(s.native_handle())) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        X509_digest(peer, EVP_sha256(), md, &len);
        for (unsigned i = 0; i < len; i++) {
          char h[3];
          std::snprintf(h, sizeof h, "%02x", md[i]);
          fp += h;
        }
        X509_free(peer);
      }
      // Set on success and on a handshake error alike, so a test waiting on the future is released
      // either way.
      seen.set_value(ec ? "error" : fp);
    });
  }
  // Waits for the one connection to be served, so a client must have connected before the server
  // goes out of scope.
  ~FingerprintServer() { thread.join(); }
  std::uint16_t Port() const { return acceptor.local_endpoint().port(); }
  std::future<std::string> Seen() { return seen.get_future(); }

 private:
  asio::io_context io;
  asio::ssl::context ctx;
  asio::ip::tcp::acceptor acceptor;
  std::promise<std::string> seen;
  std::thread thread;
};

// Connects as the client would, verifying the host name "localhost".
asio::error_code connect(asio::ssl::context& ctx, std::uint16_t port) {
  asio::io_context io;
  // A stream takes over the context's verify settings when it is created, so they are set first.
  ctx.set_verify_mode(asio::ssl::verify_peer);
  ctx.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
  s.lowest_layer().connect({asio::ip::address_v4::loopback(), port});
  asio::error_code ec;
  s.handshake(asio::ssl::stream_base::client, ec);
  return ec;
}

TEST_F(TlsFiles, HandshakePresentsCertificateAndTrustsOnlyTheCAFile) {
  std::string want;
  ASSERT_FALSE(CertificateFingerprint(other->CertFile, want));
  {
    FingerprintServer server(*certs);
    auto seen = server.Seen();
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ASSERT_FALSE(UseCAFile(ctx.native_handle(), certs->CaFile));
    // Any certificate will do as a client's: the other set's server one.
    ASSERT_FALSE(UseClientCertificate(ctx.native_handle(), other->CertFile, other->KeyFile));
    EXPECT_FALSE(connect(ctx, server.Port()));
    EXPECT_EQ(seen.get(), want);
  }
  {
    // The system's store (which would not know the test CA either) is
    // replaced, and an unrelated CA is refused.
    FingerprintServer server(*certs);
    auto seen = server.Seen();
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ASSERT_FALSE(UseCAFile(ctx.native_handle(), certs->OtherCaFile));
    asio::error_code ec = connect(ctx, server.Port());
    EXPECT_TRUE(ec);
    EXPECT_THAT(ec.message(), HasSubstr("certificate verify failed"));
    // Only waits for the server's side to end; what it reported does not matter here.
    seen.get();
  }
}

}  // namespace
}  // namespace irc
