#pragma once

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <utility>

#include "irc/error.hpp"

namespace irc::detail {

// What a client's TLS connections are made with.
struct TlsSettings {
  bool skipVerify = false;
  std::string caFile;    // empty: the system's trust store
  std::string certFile;  // a client certificate, if any
  std::string keyFile;
  friend bool operator==(const TlsSettings&, const TlsSettings&) = default;
};

// The TLS context for these settings, shared by every connection made with
// the same ones while any of them lives: the trust store is loaded once, not
// per connection, which matters with thousands of clients. Files are read
// again once no connection holds the context.
std::pair<std::shared_ptr<asio::ssl::context>, Error> SharedTlsContext(const TlsSettings& settings);

}  // namespace irc::detail
