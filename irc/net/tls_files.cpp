/*
 * Reads PEM certificates and keys from disk, checks them and installs them in an OpenSSL context.
 * Text passes from readFile through a memory BIO to OpenSSL's PEM readers. The Check functions run
 * the same loaders as the Use functions but drop the result, so both apply the same file rules.
 * Parsing clears the thread's OpenSSL error queue, which keeps old entries out of later messages.
 */
#include "irc/tls_files.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "irc/net/openssl_ptr.hpp"

namespace irc {

namespace {

// CA bundles run to a few hundred kilobytes; anything far larger is not PEM.
constexpr off_t maxFileSize = 16 * 1024 * 1024;

using detail::Bio;
using detail::Cert;
using detail::Key;
using detail::Store;

Error readFile(const std::string& what, const std::string& path, std::string& out) {
  if (path.empty()) return Error::New("no " + what + " file given");
  auto fail = [&](int e) { return Error::New("cannot read " + what + " file " + path + ": " + std::strerror(e)); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  // Opening a directory for reading succeeds, so it is refused here.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("cannot read " + what + " file " + path + ": not a regular file");
  }
  if (st.st_size > maxFileSize) {
    ::close(fd);
    return Error::New(what + " file " + path + " is too large");
  }
  out.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
    // Checked again while reading, since the file may grow after fstat. Exactly 16777216 bytes
    // still pass; one more is refused.
    if (out.size() > std::size_t(maxFileSize)) {
      ::close(fd);
      return Error::New(what + " file " + path + " is too large");
    }
  }
  ::close(fd);
  return {};
}

// The BIO points into the string without copying it, so the string must outlive it. The cast to
// int holds because readFile caps the size at 16 MiB.
Bio memBio(const std::string& data) { return Bio(BIO_new_mem_buf(data.data(), int(data.size()))); }

// Every certificate in a PEM text, in order.
std::vector<Cert> readCerts(const std::string& pem) {
  std::vector<Cert> certs;
  Bio b = memBio(pem);
  while (b) {
    // The reader skips PEM blocks of other kinds, so a file that also holds a key works.
    Cert c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    if (!c) break;
    certs.push_back(std::move(c));
  }
  ERR_clear_error();  // the end of the text is reported as an error
  return certs;
}

// Never asks for a pass phrase (OpenSSL would prompt on the terminal); notes
// that the key wanted one.
int noPassphrase(char*, int, int, void* encrypted) {
  *static_cast<bool*>(encrypted) = true;
  // A negative length makes the key read fail; the flag tells this case from a missing key.
  return -1;
}

// The first entry is the client's own certificate, the rest are sent along as its chain.
struct Loaded {
  std::vector<Cert> chain;
  Key key;
};

Error loadClientCertificate(const std::string& certFile, const std::string& keyFile, Loaded& out) {
  std::string certPem, keyPem;
  if (Error e = readFile("certificate", certFile, certPem)) return e;
  out.chain = readCerts(certPem);
  if (out.chain.empty()) return Error::New("no certificate in " + certFile);
  const std::string& keyPath = keyFile.empty() ? certFile : keyFile;
  if (!keyFile.empty()) {
    if (Error e = readFile("key", keyFile, keyPem)) return e;
  }
  // With no key file the certificate's text is parsed a second time, now for its key.
  Bio b = memBio(keyFile.empty() ? certPem : keyPem);
  bool encrypted = false;
  out.key.reset(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, noPassphrase, &encrypted) : nullptr);
  ERR_clear_error();
  // Asked before the null check, since an encrypted key leaves out.key null as well.
  if (encrypted)
    return Error::New("the private key in " + keyPath + " is encrypted; only keys without a pass phrase are supported");
  if (!out.key) return Error::New("no private key in " + keyPath);
  // Only the first certificate is compared, so the client's own must lead the file; with an issuer
  // in front, a good key is refused.
  if (X509_check_private_key(out.chain.front().get(), out.key.get()) != 1) {
    ERR_clear_error();
    return Error::New("the private key in " + keyPath + " does not match the certificate in " + certFile);
  }
  return {};
}

// Two hex digits a byte, high half first: 0xa7 gives "a7", and the 32 bytes of SHA-256 give 64
// characters. A null certificate gives an empty string.
std::string hexFingerprint(const X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

Error loadCAs(const std::string& file, std::vector<Cert>& certs) {
  std::string pem;
  if (Error e = readFile("CA", file, pem)) return e;
  certs = readCerts(pem);
  if (certs.empty()) return Error::New("no CA certificate in " + file);
  return {};
}

Error openSslError(const std::string& what) { return Error::New(detail::WithOpenSSLError(what)); }

}  // namespace

Error CheckClientCertificate(const std::string& certFile, const std::string& keyFile) {
  Loaded l;
  return loadClientCertificate(certFile, keyFile, l);
}

Error CheckCAFile(const std::string& file) {
  std::vector<Cert> certs;
  return loadCAs(file, certs);
}

Error CertificateFingerprint(const std::string& certFile, std::string& fingerprint) {
  // Cleared before anything can fail, so an error never leaves an old value behind.
  fingerprint.clear();
  std::string pem;
  if (Error e = readFile("certificate", certFile, pem)) return e;
  auto certs = readCerts(pem);
  if (certs.empty()) return Error::New("no certificate in " + certFile);
  fingerprint = hexFingerprint(certs.front().get());
  return {};
}

std::string CertificateFingerprint(const SSL_CTX* ctx) {
  // The context keeps ownership of the certificate returned; without one it is null and the result
  // empty.
  return ctx ? hexFingerprint(SSL_CTX_get0_certificate(ctx)) : std::string();
}

Error UseClientCertificate(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile) {
  Loaded l;
  // Everything is loaded and checked before the context is touched. A failure further down can
  // leave it partly set, and makeContext then drops the whole context.
  if (Error e = loadClientCertificate(certFile, keyFile, l)) return e;
  if (SSL_CTX_use_certificate(ctx, l.chain.front().get()) != 1)
    return openSslError("cannot use the certificate in " + certFile);
  // The chain belongs to the context's current certificate, so this follows the call that sets it.
  // Clearing keeps a repeated call from piling up issuers. Each add1 call takes its own reference,
  // which lets l free its copies on return.
  SSL_CTX_clear_chain_certs(ctx);
  for (std::size_t i = 1; i < l.chain.size(); i++)
    if (SSL_CTX_add1_chain_cert(ctx, l.chain[i].get()) != 1)
      return openSslError("cannot use the certificate chain in " + certFile);
  if (SSL_CTX_use_PrivateKey(ctx, l.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return openSslError("cannot use the private key for " + certFile);
  return {};
}

Error UseCAFile(SSL_CTX* ctx, const std::string& file) {
  std::vector<Cert> certs;
  if (Error e = loadCAs(file, certs)) return e;
  // Filled apart from the context, so a failure leaves the context's store as it was. The new
  // store replaces the old one: only this file's certificates are trusted afterwards.
  Store store(X509_STORE_new());
  if (!store) return openSslError("cannot make a certificate store");
  for (auto& c : certs)
    if (X509_STORE_add_cert(store.get(), c.get()) != 1) return openSslError("cannot add a CA certificate of " + file);
  // The context takes the store and frees the one it had.
  SSL_CTX_set_cert_store(ctx, store.release());
  return {};
}

}  // namespace irc
