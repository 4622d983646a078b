#pragma once

#include <string>
#include <vector>

namespace irc::testing {

// Paths of a throw-away certificate authority and a server certificate that it
// signed, for TLS tests. The files are PEM. OtherCaFile is an unrelated CA that
// did not sign anything here, so a test can check that an unknown CA is refused.
struct Certificates {
  std::string Dir;
  std::string CaFile;       // ca.pem
  std::string CertFile;     // server.pem
  std::string KeyFile;      // server.key
  std::string OtherCaFile;  // other-ca.pem
};

struct CertificateOptions {
  // Subject alternative names of the server certificate. Entries that parse as
  // an IPv4 or IPv6 address become IP names, all others DNS names.
  std::vector<std::string> Names = {"localhost", "127.0.0.1", "::1"};
  // Where to write the files; empty means a fresh directory under $TMPDIR.
  // The directory is not removed: it belongs to the caller.
  std::string Dir;
  int Days = 2;
};

// Makes the CA, the server key and certificate and the other CA. Throws
// std::runtime_error with OpenSSL's reason when anything fails.
Certificates MakeCertificates(const CertificateOptions& opts = {});

// A fresh directory under $TMPDIR (or /tmp) whose name starts with prefix.
std::string MakeTempDir(const std::string& prefix);

}  // namespace irc::testing
