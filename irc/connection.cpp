/*
 * Offers blocking reads and writes on top of an asynchronous socket. Dial resolves, connects and
 * handshakes on the calling thread and starts the I/O thread once the stream is ready; from then
 * on reads, writes and the final close are posted to that thread. ReadSome and Write wait on a
 * Completion that a handler finishes. Close sets the shared closed flag before waking pending
 * operations, and the destructor closes, lets the I/O loop run out and joins the thread.
 */
#include "irc/connection.hpp"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <optional>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

namespace irc {

Error SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  // With brackets, [::1]:6697 gives host ::1 and port 6697; without them ::1:6697 is refused,
  // since ::1 still holds a colon. A lone :6697 passes with an empty host.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error::New(fmt::format("address {}: missing port in address", address));
  std::string_view h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') return Error::New(fmt::format("address {}: missing ']' in address", address));
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return Error::New(fmt::format("address {}: too many colons in address", address));
  }
  host.assign(h);
  port.assign(address.substr(colon + 1));
  if (port.empty()) return Error::New(fmt::format("address {}: missing port in address", address));
  return {};
}

namespace {

using tcp = asio::ip::tcp;

// Waits on the calling thread for one operation completed on the I/O thread.
struct Completion {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::error_code ec;
  std::size_t n = 0;

  // The first outcome counts.
  void Finish(std::error_code e, std::size_t bytes) {
    std::lock_guard lk(m);
    if (done) return;
    ec = e;
    n = bytes;
    done = true;
    // Notified with the mutex held, so the waiter cannot return and destroy this object while cv
    // is still in use.
    cv.notify_one();
  }
  void Wait() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return done; });
  }
};

bool IsIPLiteral(const std::string& host) {
  std::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// Members are destroyed in reverse order, so the timer and sockets go before the io_context they
// are bound to.
struct Connection::Impl {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<asio::ssl::context> sslContext;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;
  std::unique_ptr<tcp::socket> plain;
  int fd = -1;
  std::chrono::nanoseconds writeTimeout{};
  asio::steady_timer writeTimer{io};
  std::uint64_t writeGeneration = 0;  // I/O thread only
  std::atomic<bool> closed{false};
  std::thread thread;

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

  template <class F>
  void withStream(F&& f) {
    if (tls)
      f(*tls);
    else
      f(*plain);
  }
};

Connection::Connection(std::unique_ptr<Impl> i) : impl(std::move(i)) {}

std::pair<std::shared_ptr<Connection>, Error> Connection::Dial(std::string_view address, const Options& opts) {
  std::string host, port;
  if (Error err = SplitHostPort(address, host, port)) return {nullptr, err};

  auto impl = std::make_unique<Impl>();
  impl->writeTimeout = opts.writeTimeout;
  auto fail = [&](std::string_view what, const std::error_code& ec) {
    return std::pair<std::shared_ptr<Connection>, Error>{
        nullptr, Error::New(fmt::format("{} {}: {}", what, address, ec.message()))};
  };

  std::error_code ec;
  tcp::resolver resolver(impl->io);
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return fail("dial tcp", ec);

  if (opts.tls) {
    impl->sslContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    auto& sc = *impl->sslContext;
    sc.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    if (opts.skipVerify) {
      sc.set_verify_mode(asio::ssl::verify_none);
    } else {
      sc.set_default_verify_paths(ec);
      if (ec) return fail("tls", ec);
      sc.set_verify_mode(asio::ssl::verify_peer);
      // verify_peer alone would accept a trusted certificate issued for another host; this also
      // matches host, already stripped of its brackets.
      sc.set_verify_callback(asio::ssl::host_name_verification(host));
    }
    impl->tls = std::make_unique<asio::ssl::stream<tcp::socket>>(impl->io, sc);
  } else {
    impl->plain = std::make_unique<tcp::socket>(impl->io);
  }

  asio::connect(impl->socket(), endpoints, ec);
  if (ec) return fail("dial tcp", ec);
  // Sends short lines without delay. A failure here is not fatal, hence the cleared code.
  impl->socket().set_option(tcp::no_delay(true), ec);
  ec.clear();

  if (impl->tls) {
    // Name indication only for names: it must not carry an IP literal.
    if (!IsIPLiteral(host)) SSL_set_tlsext_host_name(impl->tls->native_handle(), host.c_str());
    impl->tls->handshake(asio::ssl::stream_base::client, ec);
    if (ec) return fail("tls handshake", ec);
  }

  impl->fd = impl->socket().native_handle();
  // Without the guard run() would return as soon as nothing is pending, and later posts would
  // never execute.
  impl->work.emplace(impl->io.get_executor());
  // The captured address stays valid: moving the unique_ptr leaves Impl where it is.
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return {std::shared_ptr<Connection>(new Connection(std::move(impl))), {}};
}

Connection::~Connection() {
  Close();
  // Lets run() return once the aborted operations have delivered their handlers; after the join no
  // handler can touch Impl.
  impl->work.reset();
  if (impl->thread.joinable()) impl->thread.join();
}

std::size_t Connection::ReadSome(char* buf, std::size_t size, std::error_code& ec) {
  if (impl->closed.load()) {
    ec = asio::error::eof;
    return 0;
  }
  Completion c;
  // The handlers may refer to locals because Wait holds this frame until Finish is called.
  asio::post(impl->io, [&] {
    impl->withStream([&](auto& s) {
      s.async_read_some(asio::buffer(buf, size), [&](std::error_code e, std::size_t n) { c.Finish(e, n); });
    });
  });
  c.Wait();
  ec = c.ec;
  return c.n;
}

std::error_code Connection::Write(std::string data) {
  // Held through the wait, so writers take turns; after a timeout writeBroken keeps the next one
  // from overlapping the pending write.
  std::lock_guard lk(writeMutex);
  if (impl->closed.load()) return asio::error::not_connected;
  if (writeBroken) return asio::error::timed_out;
  // Shared with the handlers: after a timeout the write may still be pending
  // on the I/O thread when this call returns.
  struct Op {
    std::string data;
    Completion done;
  };
  auto op = std::make_shared<Op>();
  op->data = std::move(data);
  asio::post(impl->io, [im = impl.get(), op] {
    std::uint64_t gen = ++im->writeGeneration;
    im->writeTimer.expires_after(im->writeTimeout);
    im->writeTimer.async_wait([im, gen, op](std::error_code e) {
      // cancel() cannot recall a handler that is already queued. If this write got generation 1,
      // its completion raised the counter to 2, so the late handler sees a mismatch and does
      // nothing.
      if (e || gen != im->writeGeneration) return;
      op->done.Finish(asio::error::timed_out, 0);
    });
    im->withStream([&](auto& s) {
      asio::async_write(s, asio::buffer(op->data), [im, op](std::error_code e, std::size_t n) {
        ++im->writeGeneration;
        im->writeTimer.cancel();
        op->done.Finish(e, n);
      });
    });
  });
  op->done.Wait();
  // A write that missed its deadline may have sent part of its bytes (or of a
  // TLS record): nothing more may be written on this connection.
  if (op->done.ec == asio::error::timed_out) writeBroken = true;
  return op->done.ec;
}

Error Connection::Close() {
  // The exchange lets one caller through; later calls, including the destructor's, return without
  // touching fd again.
  if (impl->closed.exchange(true)) return {};
  closedSource.request_stop();
  // shutdown() is safe from any thread and wakes pending operations; the socket
  // itself is closed on the I/O thread, which owns it.
  ::shutdown(impl->fd, SHUT_RDWR);
  asio::post(impl->io, [im = impl.get()] {
    std::error_code ignored;
    im->socket().close(ignored);
  });
  return {};
}

// Tells whether Close was called; a disconnect by the peer alone does not set the flag.
bool Connection::IsClosed() const { return impl->closed.load(); }

}  // namespace irc
