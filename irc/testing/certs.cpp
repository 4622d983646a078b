#include "irc/testing/certs.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "irc/net/openssl_ptr.hpp"

namespace irc::testing {

namespace {

using detail::Bio;
using detail::Cert;
using detail::Ext;
using detail::Key;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(detail::WithOpenSSLError("certificates: " + what));
}

// For OpenSSL calls that return exactly 1 on success; 0 and negative results both count as
// failure.
void check(int ok, const char* what) {
  if (ok != 1) fail(what);
}

Key newKey() {
  // P-256 keys are made in microseconds, unlike RSA, and every TLS stack we
  // talk to accepts them.
  Key k(EVP_EC_gen("P-256"));
  if (!k) fail("EC key generation");
  return k;
}

// The context names issuer and subject so that values such as "hash" and "keyid:always" can be
// computed from their keys. X509_add_ext stores a copy, so ext still frees its own; -1 appends.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) fail("extension " + value);
  check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

// An unsigned certificate for key named cn, issued by issuer (by itself when
// issuer is null).
Cert newCert(EVP_PKEY* key, const std::string& cn, X509* issuer, int days) {
  Cert c(X509_new());
  if (!c) fail("X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(c.get(), 2), "X509_set_version");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // Up to 63 random bits keep the serial non-negative and make a repeat under the same issuer name
  // unlikely.
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) fail("serial");
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c.get()))) fail("serial");
  // Back-date a little so that a clock a few seconds apart does not matter.
  if (!X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400L * days))
    fail("validity");
  check(X509_set_pubkey(c.get(), key), "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(c.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("irc tests"), -1, -1,
                                   0),
        "subject O");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                   0),
        "subject CN");
  // A self-issued certificate copies its own subject, so the subject entries must be in place by
  // now.
  X509* iss = issuer ? issuer : c.get();
  check(X509_set_issuer_name(c.get(), X509_get_subject_name(iss)), "issuer name");
  return c;
}

void sign(X509* c, EVP_PKEY* key) {
  // X509_sign returns the signature's size, not 1, so check() can't be used here.
  if (X509_sign(c, key, EVP_sha256()) <= 0) fail("X509_sign");
}

Cert newCa(EVP_PKEY* key, const std::string& cn, int days) {
  Cert ca = newCert(key, cn, nullptr, days);
  addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The server certificate's authority key identifier is later taken from this one.
  addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  sign(ca.get(), key);
  return ca;
}

bool isIp(const std::string& s) {
  // Sized for IPv6, 16 bytes, which also holds the 4 of an IPv4 address.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

void writeCert(const std::string& path, X509* c) {
  Bio b(BIO_new_file(path.c_str(), "w"));
  if (!b || PEM_write_bio_X509(b.get(), c) != 1) fail("writing " + path);
}

void writeKey(const std::string& path, EVP_PKEY* k) {
  Bio b(BIO_new_file(path.c_str(), "w"));
  if (!b) fail("writing " + path);
  ::chmod(path.c_str(), 0600);
  // The key is written after the chmod above, not before it, so the mode is set while the file is
  // still empty.
  if (PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) fail("writing " + path);
}

}  // namespace

std::string MakeTempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, so tmpl then holds the
  // real path.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  return tmpl;
}

Certificates MakeCertificates(const CertificateOptions& opts) {
  Certificates out;
  out.Dir = opts.Dir.empty() ? MakeTempDir("irc-certs-") : opts.Dir;
  out.CaFile = out.Dir + "/ca.pem";
  out.CertFile = out.Dir + "/server.pem";
  out.KeyFile = out.Dir + "/server.key";
  out.OtherCaFile = out.Dir + "/other-ca.pem";

  std::string san;
  for (const auto& n : opts.Names) {
    // The names are joined into one OpenSSL configuration value, so they must
    // not carry its separators.
    if (n.empty() || n.find_first_of(",\n") != std::string::npos)
      throw std::invalid_argument("certificates: bad subject name \"" + n + "\"");
    if (!san.empty()) san += ',';
    san += (isIp(n) ? "IP:" : "DNS:") + n;
  }

  Key caKey = newKey();
  // With Days at 2, validity runs from an hour ago to 172800 seconds ahead, 49 hours in all.
  Cert ca = newCa(caKey.get(), "irc tests CA", opts.Days);

  Key serverKey = newKey();
  const std::string cn = opts.Names.empty() ? "localhost" : opts.Names.front();
  Cert server = newCert(serverKey.get(), cn, ca.get(), opts.Days);
  addExt(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExt(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExt(server.get(), ca.get(), NID_subject_key_identifier, "hash");
  addExt(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // With no names the extension is left out, and the common name falls back to localhost.
  if (!san.empty()) addExt(server.get(), ca.get(), NID_subject_alt_name, san);
  sign(server.get(), caKey.get());

  Key otherKey = newKey();
  Cert other = newCa(otherKey.get(), "irc tests unrelated CA", opts.Days);

  writeCert(out.CaFile, ca.get());
  writeCert(out.CertFile, server.get());
  writeKey(out.KeyFile, serverKey.get());
  writeCert(out.OtherCaFile, other.get());
  return out;
}

}  // namespace irc::testing
