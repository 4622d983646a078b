/*
 * Builds client-side TLS contexts and gives callers with equal settings the same one.
 * SharedTlsContext searches a static list of weak references and calls makeContext only when it
 * finds no match. The callers' shared pointers alone keep a context alive; an expired entry stays
 * listed until a later search passes it.
 */
#include "irc/net/tls_context.hpp"

#include <openssl/ssl.h>

#include <mutex>
#include <vector>

#include "irc/tls_files.hpp"

namespace irc::detail {

namespace {

std::pair<std::shared_ptr<asio::ssl::context>, Error> makeContext(const TlsSettings& s) {
  auto sc = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // What remains on offer is TLS 1.2 and later.
  sc->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(sc->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  if (s.skipVerify) {
    sc->set_verify_mode(asio::ssl::verify_none);
  } else {
    if (!s.caFile.empty()) {
      if (Error err = UseCAFile(sc->native_handle(), s.caFile)) return {nullptr, err};
    } else {
      std::error_code ec;
      sc->set_default_verify_paths(ec);
      if (ec) return {nullptr, Error::New(ec.message())};
    }
    sc->set_verify_mode(asio::ssl::verify_peer);
  }
  if (!s.certFile.empty()) {
    if (Error err = UseClientCertificate(sc->native_handle(), s.certFile, s.keyFile)) return {nullptr, err};
  }
  return {sc, Error()};
}

}  // namespace

std::pair<std::shared_ptr<asio::ssl::context>, Error> SharedTlsContext(const TlsSettings& settings) {
  static std::mutex mutex;
  static std::vector<std::pair<TlsSettings, std::weak_ptr<asio::ssl::context>>> contexts;
  // Held while the files are loaded too, so simultaneous first calls build one context, not
  // several.
  std::lock_guard lk(mutex);
  for (auto it = contexts.begin(); it != contexts.end();) {
    if (it->second.expired()) {
      it = contexts.erase(it);
      continue;
    }
    if (it->first == settings) return {it->second.lock(), Error()};
    ++it;
  }
  auto made = makeContext(settings);
  // A failure is not kept: the next call tries the files again.
  if (made.first) contexts.emplace_back(settings, made.first);
  return made;
}

}  // namespace irc::detail
