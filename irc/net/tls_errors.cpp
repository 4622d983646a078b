#include "irc/net/tls_errors.hpp"

#include <openssl/x509_vfy.h>

#include <asio/ssl/error.hpp>

namespace irc::detail {

std::string TlsErrorText(const std::error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  if (ec.category() != asio::error::get_ssl_category() || !ssl) return text;
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return text;
  // "certificate verify failed (SSL routines)" alone does not say why.
  return std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
}

}  // namespace irc::detail
