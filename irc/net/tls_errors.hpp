#pragma once

#include <openssl/ssl.h>

#include <string>
#include <system_error>

namespace irc::detail {

// The text of a failed TLS handshake: for a refused certificate the reason
// the verification gave ("certificate verify failed: certificate has
// expired"), otherwise the error's own message.
std::string TlsErrorText(const std::error_code& ec, SSL* ssl);

}  // namespace irc::detail
