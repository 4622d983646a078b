#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace irc::detail {

// Owning pointers for the OpenSSL objects the library and its tests make.
struct OpenSSLFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Bio = std::unique_ptr<BIO, OpenSSLFree>;
using Cert = std::unique_ptr<X509, OpenSSLFree>;
using Key = std::unique_ptr<EVP_PKEY, OpenSSLFree>;
using Store = std::unique_ptr<X509_STORE, OpenSSLFree>;
using Ext = std::unique_ptr<X509_EXTENSION, OpenSSLFree>;

// "what" and, after ": ", the first error on this thread's OpenSSL queue when
// there is one; the queue is left empty for the next call.
inline std::string WithOpenSSLError(std::string what) {
  if (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    what += ": ";
    what += buf;
  }
  ERR_clear_error();
  return what;
}

}  // namespace irc::detail
