#pragma once

#include <string>

#include "irc/error.hpp"

// OpenSSL's context type, as asio::ssl::context::native_handle() gives it.
typedef struct ssl_ctx_st SSL_CTX;

namespace irc {

// Checks a client certificate before connecting: certFile holds the PEM
// certificate (and its chain), and the private key too unless keyFile names
// the key's own PEM file. The error names the file and the fault: missing or
// unreadable, no certificate, no key, an encrypted key, or a key that does
// not match the certificate.
Error CheckClientCertificate(const std::string& certFile, const std::string& keyFile = {});
// Checks that file is a readable PEM file with at least one CA certificate.
Error CheckCAFile(const std::string& file);

// The SHA-256 fingerprint of the (first) certificate in certFile, as 64
// lower-case hex digits, in fingerprint; the error as CheckClientCertificate's.
Error CertificateFingerprint(const std::string& certFile, std::string& fingerprint);
// The fingerprint of the certificate that ctx presents; empty without one.
std::string CertificateFingerprint(const SSL_CTX* ctx);

// Makes ctx present the client certificate of certFile (with its chain) and
// its key (from keyFile, or certFile when empty), after the checks above.
Error UseClientCertificate(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile = {});
// Makes ctx trust exactly the CA certificates of file, in place of every
// certificate it trusted before (the system's included). Verification itself
// and the host name check are left as they are.
Error UseCAFile(SSL_CTX* ctx, const std::string& file);

}  // namespace irc
