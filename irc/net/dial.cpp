// Dialling, as one coroutine on the client's strand: from the address to a
// connection ready for IRC lines. The source address, the resolution, Happy
// Eyeballs (RFC 8305) over the addresses, the proxy's tunnel, TLS inside it
// and the WebSocket handshake, each under its deadline. The deadline and the
// client's own calls end an attempt through finishAttempt, which closes its
// sockets; the coroutine then finds it finished after its next wait.
// GCC 12 takes the coroutine frames' own operator delete of Asio for a
// mismatch with the operator new they come from; they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "irc/net/dial.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>

#include "irc/core.hpp"
#include "irc/engine_access.hpp"
#include "irc/net/dial_gate.hpp"
#include "irc/net/tls_context.hpp"
#include "irc/net/tls_errors.hpp"
#include "irc/wire/address.hpp"

namespace irc::detail {

using tcp = asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);
// RFC 8305 5: the recommended Connection Attempt Delay.
constexpr auto attemptDelay = std::chrono::milliseconds(250);
constexpr std::size_t tlsReadBuffer = 4 * 1024;  // OpenSSL holds the record; this takes its text

bool isIPLiteral(const std::string& host) {
  std::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <class D>
Clock::duration clockDuration(D d) {
  return std::chrono::duration_cast<Clock::duration>(d);
}

// Reads the server's answer to the opening handshake on stream, after the
// bytes already read (early).
template <class Stream>
asio::awaitable<std::error_code> readWebSocketAnswer(Stream& stream, const std::shared_ptr<Attempt>& a,
                                                     wire::WebSocketHandshake& h) {
  if (!a->early.empty()) h.Feed(std::exchange(a->early, {}));
  char buffer[2048];
  while (h.Current() == wire::WebSocketHandshake::State::Reading) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), useTuple);
    if (ec || a->finished) co_return ec ? ec : asio::error::operation_aborted;
    h.Feed(std::string_view(buffer, n));
  }
  co_return std::error_code();
}

}  // namespace

std::vector<tcp::endpoint> HappyEyeballsOrder(const std::vector<tcp::endpoint>& endpoints) {
  // RFC 8305 4: the first address of the preferred family (IPv6), then the
  // families alternate, each in the order the resolver gave.
  std::vector<tcp::endpoint> v6, v4, out;
  for (const auto& e : endpoints) (e.address().is_v6() ? v6 : v4).push_back(e);
  out.reserve(endpoints.size());
  for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

Error ParseBindAddress(std::string_view text, tcp::endpoint& out) {
  std::error_code ec;
  // A bare address (IPv6 ones too), or one with a port.
  auto addr = asio::ip::make_address(std::string(text), ec);
  if (!ec) {
    out = tcp::endpoint(addr, 0);
    return {};
  }
  std::string host, port;
  if (SplitHostPort(text, host, port)) return Error::New(fmt::format("bind {}: invalid address", text));
  addr = asio::ip::make_address(host, ec);
  unsigned p = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec || perr != std::errc() || end != port.data() + port.size() || p > 65535)
    return Error::New(fmt::format("bind {}: invalid address", text));
  out = tcp::endpoint(addr, static_cast<std::uint16_t>(p));
  return {};
}

Error Core::planDial(Attempt& a, std::string_view address, bool tls) {
  if (wire::IsWebSocketURL(address)) {
    wire::WebSocketURL url;
    if (Error err = wire::ParseWebSocketURL(address, url)) return err;
    // The scheme decides TLS; an argument that says otherwise is a mistake.
    if (tls != url.tls)
      return Error::New(
          fmt::format("address {}: {} and tls {} disagree", address, url.tls ? "wss://" : "ws://", tls ? "on" : "off"));
    a.host = url.host;
    a.port = std::to_string(url.port);
    a.ws = std::move(url);
  } else if (Error err = SplitHostPort(address, a.host, a.port)) {
    return err;
  }
  if (!config.Proxy.empty()) {
    wire::ProxyURL proxy;
    if (Error err = wire::ParseProxyURL(config.Proxy, proxy)) return err;
    a.proxy = std::move(proxy);
  }
  if (!config.BindAddress.empty()) {
    tcp::endpoint source;
    if (Error err = ParseBindAddress(config.BindAddress, source)) return err;
    a.source = source;
  }
  if (!config.WebIRCPassword.empty()) {
    // Each field is one word of the WEBIRC line.
    for (const std::string* f : {&config.WebIRCPassword, &config.WebIRCGateway, &config.WebIRCHost, &config.WebIRCIP})
      if (f->empty() || f->find_first_of(std::string_view(" \r\n\0", 4)) != std::string::npos || f->front() == ':')
        return Error::New("webirc: the password, gateway, host and IP must each be one word");
  }
  return {};
}

Error Core::prepareTls(Link& link, const std::string& host) {
  auto [sc, err] = SharedTlsContext({config.SkipSSLVerification, config.CAFile, config.CertFile, config.KeyFile});
  if (err) return err;
  link.sslContext = std::move(sc);
  link.tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(link.socket), *link.sslContext);
  if (!config.SkipSSLVerification) {
    // OpenSSL's own check of the name, so a mismatch says so.
    X509_VERIFY_PARAM* param = SSL_get0_param(link.tls->native_handle());
    if (isIPLiteral(host))
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  // An idle connection keeps no record buffers (they come back for each read).
  SSL_set_mode(link.tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return {};
}

void Core::connectOnStrand(std::string address, bool tls, std::function<void(Error)> done) {
  if (destroyed.load()) return done(ErrDestroyed);
  endForReplacement();
  emitOnStrand(std::make_shared<Event>(NewEvent("client", "connecting")));

  auto a = std::make_shared<Attempt>(strand);
  if (Error err = planDial(*a, address, tls)) return done(err);
  a->address = std::move(address);
  a->tls = tls;
  a->done = std::move(done);
  a->link = std::make_shared<Link>(strand, hooks.maxLineLength);
  a->deadline = std::make_unique<Timer>(*this);
  a->stagger = std::make_unique<Timer>(*this);
  attempt = a;

  if (tls) {
    if (Error err = prepareTls(*a->link, a->host))
      return finishAttempt(a, Error::New(fmt::format("tls {}: {}", a->address, err.Message())));
  }
  const auto& gate = EngineAccess::Dials(*engine);
  if (gate->Limit() == 0) return startDial(a);
  // The herd governor: the dial waits for a slot of the engine's.
  a->gate = gate;
  gate->Acquire([this, self = shared_from_this(), a] {
    asio::post(strand, [this, self, a] {
      a->holdsSlot = true;
      if (a->finished) return releaseDialSlot(*a);
      startDial(a);
    });
  });
}

void Core::startDial(const std::shared_ptr<Attempt>& a) {
  // The connect deadline covers the resolution, every address tried and the
  // proxy's answer.
  if (hooks.connectTimeout.count() > 0) {
    a->deadline->At(clock->Now() + clockDuration(hooks.connectTimeout),
                    [this, a] { finishAttempt(a, Error::New(fmt::format("dial tcp {}: i/o timeout", a->address))); });
  }
  asio::co_spawn(strand, dial(a), asio::detached);
}

void Core::releaseDialSlot(Attempt& a) {
  if (!a.holdsSlot) return;
  a.holdsSlot = false;
  a.gate->Release();
}

asio::awaitable<void> Core::dial(std::shared_ptr<Attempt> a) {
  auto self = shared_from_this();
  auto dialError = [&](std::string_view why) { return Error::New(fmt::format("dial tcp {}: {}", a->address, why)); };
  // Where the TCP connection goes: the proxy, which resolves the server's
  // name itself, or the server.
  const std::string& host = a->proxy ? a->proxy->host : a->host;
  const std::string port = a->proxy ? std::to_string(a->proxy->port) : a->port;

  std::vector<tcp::endpoint> endpoints;
  if (hooks.resolve) {
    std::vector<std::string> found;
    if (Error err = hooks.resolve(host, found)) co_return finishAttempt(a, dialError(err.Message()));
    std::uint16_t p = 0;
    std::from_chars(port.data(), port.data() + port.size(), p);
    for (const std::string& text : found) {
      std::error_code ec;
      auto addr = asio::ip::make_address(text, ec);
      if (!ec) endpoints.emplace_back(addr, p);
    }
  } else {
    auto [ec, results] = co_await a->resolver.async_resolve(host, port, useTuple);
    if (a->finished) co_return;
    if (ec) co_return finishAttempt(a, dialError(ec.message()));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (a->source) {
    // A source address reaches only the addresses of its own family.
    const bool v6 = a->source->address().is_v6();
    std::erase_if(endpoints, [v6](const tcp::endpoint& e) { return e.address().is_v6() != v6; });
    if (endpoints.empty())
      co_return finishAttempt(
          a, Error::New(fmt::format("bind {}: {} has no {} address", config.BindAddress, host, v6 ? "IPv6" : "IPv4")));
  }
  if (endpoints.empty()) co_return finishAttempt(a, dialError("no address"));
  if (!config.DisableHappyEyeballs) endpoints = HappyEyeballsOrder(endpoints);

  co_await race(a, std::move(endpoints));
  if (a->finished) co_return;
  std::error_code ignored;
  a->link->Socket().set_option(tcp::no_delay(true), ignored);

  if (a->proxy) {
    co_await proxyHandshake(a);
    if (a->finished) co_return;
  }

  if (a->link->tls) {
    // Bytes before the server's first TLS record are no TLS at all.
    if (!a->early.empty()) co_return finishAttempt(a, Error::New("proxy: bytes before the TLS handshake"));
    a->deadline->Cancel();
    // A server that accepts and never finishes the handshake gets a deadline.
    a->deadline->At(clock->Now() + clockDuration(hooks.tlsHandshakeTimeout), [this, a] {
      finishAttempt(a, Error::New(fmt::format("tls handshake {}: i/o timeout", a->address)));
    });
    // Name indication only for names: it must not carry an IP literal. The
    // IRC server's name, not the proxy's.
    if (!isIPLiteral(a->host)) SSL_set_tlsext_host_name(a->link->tls->native_handle(), a->host.c_str());
    auto [ec] = co_await a->link->tls->async_handshake(asio::ssl::stream_base::client, useTuple);
    if (a->finished) co_return;
    if (ec) {
      const std::string why = TlsErrorText(ec, a->link->tls->native_handle());
      co_return finishAttempt(a, Error::New(fmt::format("tls handshake {}: {}", a->address, why)));
    }
  }

  if (a->ws) {
    co_await webSocketHandshake(a);
    if (a->finished) co_return;
  }
  finishAttempt(a, {});
}

asio::awaitable<void> Core::race(std::shared_ptr<Attempt> a, std::vector<tcp::endpoint> endpoints) {
  // Every completion lands in a->raced and wakes the coroutine; the attempts
  // in flight, the next address and the delay decide what happens next.
  const bool eyeballs = !config.DisableHappyEyeballs;
  std::size_t next = 0, inFlight = 0;
  std::error_code last;
  auto wake = [a](std::size_t index, std::error_code ec) {
    a->raced.push_back({index, ec});
    a->wakeup.cancel();
  };
  constexpr std::size_t delayEnded = ~std::size_t{0};
  auto start = [&]() -> Error {
    const std::size_t i = next++;
    auto s = std::make_shared<tcp::socket>(strand.get_inner_executor());
    std::error_code ec;
    s->open(endpoints[i].protocol(), ec);
    if (ec) return Error::New(fmt::format("dial tcp {}: {}", a->address, ec.message()));
    if (a->source) {
      // Without a port of its own, the port is chosen at connect time, so
      // one source address serves every destination (Linux 4.2).
      if (a->source->port() == 0) {
        int on = 1;
        ::setsockopt(s->native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
      }
      s->bind(*a->source, ec);
      // Never a silent fallback to another source.
      if (ec) return Error::New(fmt::format("bind {}: {}", config.BindAddress, ec.message()));
    }
    a->racing.push_back(s);
    ++inFlight;
    s->async_connect(endpoints[i], asio::bind_executor(strand, [wake, i](std::error_code e) { wake(i, e); }));
    if (eyeballs && next < endpoints.size()) {
      a->stagger->At(clock->Now() + clockDuration(attemptDelay), [wake] { wake(delayEnded, {}); });
    }
    return {};
  };

  if (Error err = start()) co_return finishAttempt(a, err);
  for (;;) {
    while (a->raced.empty()) {
      a->wakeup.expires_at(asio::steady_timer::time_point::max());
      co_await a->wakeup.async_wait(useTuple);
      if (a->finished) co_return;
    }
    const auto [index, ec] = a->raced.front();
    a->raced.pop_front();
    if (index == delayEnded) {
      if (next < endpoints.size())
        if (Error err = start()) co_return finishAttempt(a, err);
      continue;
    }
    --inFlight;
    if (!ec) {
      // The first to connect wins; the others are called off.
      a->stagger->Cancel();
      auto winner = a->racing[index];
      for (auto& s : a->racing)
        if (s != winner) {
          std::error_code ignored;
          s->close(ignored);
        }
      a->racing.clear();
      a->raced.clear();
      a->link->Socket() = std::move(*winner);
      co_return;
    }
    last = ec;
    // One that failed before the delay makes way for the next at once.
    if (next < endpoints.size() && (eyeballs || inFlight == 0)) {
      a->stagger->Cancel();
      if (Error err = start()) co_return finishAttempt(a, err);
      continue;
    }
    if (inFlight == 0 && next == endpoints.size())
      co_return finishAttempt(a, Error::New(fmt::format("dial tcp {}: {}", a->address, last.message())));
  }
}

asio::awaitable<void> Core::proxyHandshake(std::shared_ptr<Attempt> a) {
  std::uint16_t port = 0;
  std::from_chars(a->port.data(), a->port.data() + a->port.size(), port);
  auto handshake = wire::NewProxyHandshake(*a->proxy, a->host, port);
  auto& socket = a->link->Socket();
  std::string out = handshake->Start();
  char buffer[1024];
  for (;;) {
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), useTuple);
      if (a->finished) co_return;
      if (ec) co_return finishAttempt(a, Error::New("proxy: " + ec.message()));
      out.clear();
    }
    if (handshake->Current() != wire::ProxyHandshake::State::Reading) break;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), useTuple);
    if (a->finished) co_return;
    if (ec == asio::error::eof) co_return finishAttempt(a, Error::New("proxy: connection closed during the handshake"));
    if (ec) co_return finishAttempt(a, Error::New("proxy: " + ec.message()));
    handshake->Feed(std::string_view(buffer, n), out);
  }
  if (handshake->Current() == wire::ProxyHandshake::State::Failed)
    co_return finishAttempt(a, Error::New(handshake->Failure()));
  // What came after the answer is the server's.
  a->early.assign(handshake->Rest());
}

asio::awaitable<void> Core::webSocketHandshake(std::shared_ptr<Attempt> a) {
  std::array<std::uint8_t, 16> nonce{};
  for (std::size_t i = 0; i < nonce.size(); i += 8) {
    const std::uint64_t r = random63() ^ (random63() << 1);
    for (std::size_t k = 0; k < 8; ++k) nonce[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  const std::string key = wire::WebSocketKey(nonce);
  const std::string request =
      wire::WriteWebSocketRequest({a->ws->hostHeader, a->ws->path, config.WebSocketOrigin, key});
  wire::WebSocketHandshake h(key);
  a->deadline->Cancel();
  a->deadline->At(clock->Now() + clockDuration(hooks.tlsHandshakeTimeout),
                  [this, a] { finishAttempt(a, Error::New(fmt::format("websocket {}: i/o timeout", a->address))); });
  std::error_code ec;
  if (a->link->tls) {
    std::tie(ec, std::ignore) = co_await asio::async_write(*a->link->tls, asio::buffer(request), useTuple);
    if (!ec && !a->finished) ec = co_await readWebSocketAnswer(*a->link->tls, a, h);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(a->link->socket, asio::buffer(request), useTuple);
    if (!ec && !a->finished) ec = co_await readWebSocketAnswer(a->link->socket, a, h);
  }
  if (a->finished) co_return;
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    co_return finishAttempt(a, Error::New("websocket: connection closed during the handshake"));
  if (ec) co_return finishAttempt(a, Error::New("websocket: " + ec.message()));
  if (h.Current() == wire::WebSocketHandshake::State::Failed) co_return finishAttempt(a, Error::New(h.Failure()));
  const bool text = h.Subprotocol().starts_with("text.");
  a->link->ws = std::make_unique<wire::WebSocketCodec>(text, hooks.maxLineLength,
                                                       [this] { return static_cast<std::uint32_t>(random63()); });
  a->early.assign(h.Rest());
}

void Core::finishAttempt(const std::shared_ptr<Attempt>& a, Error err) {
  if (a->finished) return;
  a->finished = true;
  a->deadline->Cancel();
  a->stagger->Cancel();
  a->wakeup.cancel();
  releaseDialSlot(*a);
  if (attempt == a) attempt.reset();
  if (err) {
    std::error_code ignored;
    a->resolver.cancel();
    for (auto& s : a->racing) s->close(ignored);
    a->racing.clear();
    a->link->Socket().close(ignored);
    a->done(err);
    // A dial that failed by itself is retried like a lost connection.
    if (!a->cancelled) scheduleReconnect();
    return;
  }
  auto link = a->link;
  link->writeDeadline = std::make_unique<Timer>(*this);
  if (link->tls)
    link->tlsBuffer.resize(tlsReadBuffer);
  else
    link->socket.non_blocking(true);
  {
    std::unique_lock lk(mutex);
    conn = link;
  }
  emitOnStrand(std::make_shared<Event>(NewEvent("client", "connect")));
  // The server's first bytes may have come with the proxy's or the
  // WebSocket's answer.
  if (!a->early.empty()) {
    link->reading = true;
    onRead(link, {}, a->early.data(), a->early.size());
  } else {
    readMore(link);
  }
  a->done({});
}

void Core::cancelAttempt() {
  if (!attempt) return;
  auto a = attempt;
  a->cancelled = true;
  // The words of a dial that was called off, as the user reads them.
  finishAttempt(a, Error::New(fmt::format("dial tcp {}: operation canceled", a->address)));
}

}  // namespace irc::detail
