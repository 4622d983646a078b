/*
 * Plays an IRC server from a test's script, over plain TCP or TLS, for one client at a time.
 * Socket work runs on a single I/O thread; the test's calls post work to it, and wait for the
 * result where they need one. Bytes that arrive are appended to a shared buffer under the mutex,
 * and the condition variable wakes a test blocked on them. Accept must succeed before anything can
 * be sent or read, and each Accept closes the client before it.
 */
#include "irc/testing/script_server.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace irc::testing {

using tcp = asio::ip::tcp;

namespace {

// One accepted client. Lives on the server's I/O thread; the test thread only
// reads `received` and `eof` under the server's mutex.
struct Peer : std::enable_shared_from_this<Peer> {
  explicit Peer(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  // Null on a plain connection. It refers to socket, so it is declared after it and destroyed
  // first.
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  // The front element is the one being written. A deque keeps it in place while Send appends more
  // behind it.
  std::deque<std::string> writes;
  // True while a read is outstanding; buf has room for one read at a time.
  bool reading = false;
  bool closed = false;
  char buf[16 * 1024];

  // The two stream types share no base class, so f is a generic lambda compiled for each.
  template <class F>
  void withStream(F&& f) {
    if (tls)
      f(*tls);
    else
      f(socket);
  }
};

}  // namespace

struct ScriptServer::Impl {
  asio::io_context io{1};
  // Keeps io.run() from returning while nothing is pending, as before the first Accept.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> sslContext;
  std::thread thread;

  std::mutex mutex;  // guards the fields below
  std::condition_variable cv;
  std::shared_ptr<Peer> peer;  // written on the I/O thread
  std::string received;
  bool eof = false;
  bool paused = false;
  // What the test sent, kept only when IRC_TEST_TRANSCRIPTS names a directory
  // (fuzz/make_session_corpus.sh seeds the session fuzzer from them).
  std::string transcriptDir;
  std::string transcript;

  // Runs f on the I/O thread and waits for it.
  template <class F>
  void run(F&& f) {
    // Must not be called on the I/O thread, which would wait for itself, nor after io has stopped.
    // Capturing by reference works because the wait outlasts f.
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Reads in a chain: each handler starts the next read. A pause breaks the chain only here, so a
  // read already outstanding still delivers up to 16384 bytes after it.
  void startRead(const std::shared_ptr<Peer>& p) {
    if (p->reading || p->closed) return;
    {
      std::lock_guard lk(mutex);
      if (paused) return;
    }
    p->reading = true;
    p->withStream([&](auto& s) {
      s.async_read_some(asio::buffer(p->buf), [this, p](std::error_code ec, std::size_t n) {
        p->reading = false;
        {
          std::lock_guard lk(mutex);
          // A late handler of a replaced client stops here, so its bytes and its end of stream do
          // not mix with the current one's.
          if (p != peer) return;
          received.append(p->buf, n);
          // Any error counts as end of stream, including the abort of a pending read by closePeer.
          if (ec) eof = true;
        }
        cv.notify_all();
        if (!ec) startRead(p);
      });
    });
  }

  // One write at a time, as overlapping async_write calls could interleave their bytes. The string
  // is popped only on completion because the buffer points into it.
  void startWrite(const std::shared_ptr<Peer>& p) {
    if (p->writes.empty() || p->closed) return;
    p->withStream([&](auto& s) {
      asio::async_write(s, asio::buffer(p->writes.front()), [this, p](std::error_code ec, std::size_t) {
        if (ec) {
          p->writes.clear();
          return;
        }
        p->writes.pop_front();
        startWrite(p);
      });
    });
  }

  void closePeer(const std::shared_ptr<Peer>& p) {
    if (!p || p->closed) return;
    // Stops startRead and startWrite from touching the socket again, and makes a second close do
    // nothing.
    p->closed = true;
    std::error_code ignored;
    p->socket.shutdown(tcp::socket::shutdown_both, ignored);
    p->socket.close(ignored);
  }
};

namespace {

void listen(tcp::acceptor& acceptor) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
}

}  // namespace

ScriptServer::ScriptServer() : impl(std::make_unique<Impl>()) {
  if (const char* dir = std::getenv("IRC_TEST_TRANSCRIPTS")) impl->transcriptDir = dir;
  listen(impl->acceptor);
  impl->thread = std::thread([io = &impl->io] { io->run(); });
}

ScriptServer::ScriptServer(TlsFiles tls) : impl(std::make_unique<Impl>()) {
  impl->sslContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  impl->sslContext->use_certificate_chain_file(tls.certFile);
  impl->sslContext->use_private_key_file(tls.keyFile, asio::ssl::context::pem);
  if (tls.askClientCertificate) {
    // verify_peer makes the server ask for a certificate, and the callback accepts whichever one
    // comes, self-signed included. A client that sends none still connects.
    impl->sslContext->set_verify_mode(asio::ssl::verify_peer);
    impl->sslContext->set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
  }
  listen(impl->acceptor);
  impl->thread = std::thread([io = &impl->io] { io->run(); });
}

ScriptServer::~ScriptServer() {
  // The sockets are closed while the loop still runs, since run would wait forever after stop. The
  // join comes before the transcript is read, and before impl and its handlers' state go away.
  impl->run([&] {
    impl->closePeer(impl->peer);
    std::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl->work.reset();
  impl->io.stop();
  impl->thread.join();
  if (!impl->transcriptDir.empty() && !impl->transcript.empty()) {
    // With the process id, the counter gives each server a file of its own, also when test
    // processes run in parallel. The first one written ends in "-1".
    static std::atomic<int> count{0};
    const std::string path =
        impl->transcriptDir + "/transcript-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    std::ofstream(path, std::ios::binary) << impl->transcript;
  }
}

unsigned short ScriptServer::Port() const { return impl->acceptor.local_endpoint().port(); }

std::string ScriptServer::Address() const { return "127.0.0.1:" + std::to_string(Port()); }

bool ScriptServer::Accept(std::chrono::milliseconds timeout) {
  auto p = std::make_shared<Peer>(impl->io);
  // Shared with the handlers, so the promise outlives a set_value that is still returning when
  // Accept leaves.
  auto result = std::make_shared<std::promise<bool>>();
  auto fut = result->get_future();
  impl->run([&] {
    impl->closePeer(impl->peer);
    impl->acceptor.async_accept(p->socket, [this, p, result](std::error_code ec) {
      if (ec) {
        result->set_value(false);
        return;
      }
      // Each SendLine is a write of its own: without this, Nagle holds the
      // second of three back for the client's delayed ACK, 40 ms each time.
      std::error_code ignored;
      p->socket.set_option(tcp::no_delay(true), ignored);
      // Runs straight after a plain accept, or after the TLS handshake; until then the client is
      // not the current peer. startRead is called outside the lock because it takes the same
      // mutex.
      auto ready = [this, p, result] {
        {
          std::lock_guard lk(impl->mutex);
          impl->peer = p;
          impl->received.clear();
          impl->eof = false;
        }
        impl->startRead(p);
        result->set_value(true);
      };
      if (!impl->sslContext) {
        ready();
        return;
      }
      p->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(p->socket, *impl->sslContext);
      p->tls->async_handshake(asio::ssl::stream_base::server, [this, p, result, ready](std::error_code hec) {
        if (hec) {
          impl->closePeer(p);
          result->set_value(false);
          return;
        }
        ready();
      });
    });
  });
  if (fut.wait_for(timeout) != std::future_status::ready) {
    // Aborts the accept or the handshake under way. Its handler then sets result, and waiting for
    // that ensures the accept is no longer pending when the next one begins.
    impl->run([&] {
      std::error_code ignored;
      impl->acceptor.cancel(ignored);
      p->socket.close(ignored);
    });
    fut.wait();
    return false;
  }
  return fut.get();
}

// The SHA-256 of the client's certificate as 64 lower-case hex digits; empty without a client, TLS
// or a certificate.
std::string ScriptServer::PeerFingerprint() {
  std::string hex;
  impl->run([&] {
    auto p = impl->peer;
    if (!p || !p->tls) return;
    X509* cert = SSL_get1_peer_certificate(p->tls->native_handle());
    if (!cert) return;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    X509_free(cert);
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
      // High half first: 0xaf gives digits[10] and digits[15], "af".
      hex += digits[md[i] >> 4];
      hex += digits[md[i] & 15];
    }
  });
  return hex;
}

void ScriptServer::Send(std::string_view raw) {
  if (!impl->transcriptDir.empty()) {
    std::lock_guard lk(impl->mutex);
    impl->transcript.append(raw);
  }
  // Copied because Send returns before the write, when the caller's bytes may be gone.
  std::string data(raw);
  asio::post(impl->io, [this, data = std::move(data)]() mutable {
    auto p = impl->peer;
    if (!p || p->closed) return;
    p->writes.push_back(std::move(data));
    // Size 1 means that no write was under way. Otherwise the handler in startWrite reaches this
    // string in its turn.
    if (p->writes.size() == 1) impl->startWrite(p);
  });
}

void ScriptServer::SendLine(std::string_view line) {
  std::string s(line);
  s += "\r\n";
  Send(s);
}

std::optional<std::string> ScriptServer::ReadLine(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl->mutex);
  std::size_t nl = std::string::npos;
  impl->cv.wait_for(lk, timeout, [&] {
    nl = impl->received.find('\n');
    // Lines that arrived before the end of stream are still returned one by one. An unfinished
    // last line is not, but Pending shows it.
    return nl != std::string::npos || impl->eof;
  });
  if (nl == std::string::npos) return std::nullopt;
  std::string line = impl->received.substr(0, nl);
  impl->received.erase(0, nl + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Lines before the match are read and dropped. The timeout covers the whole search, not each line.
bool ScriptServer::ExpectLine(std::string_view line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    auto got = ReadLine(left);
    if (!got) return false;
    if (*got == line) return true;
  }
}

// May return fewer than n lines, on timeout or end of stream.
std::vector<std::string> ScriptServer::ReadLines(std::size_t n, std::chrono::milliseconds timeout) {
  std::vector<std::string> out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    auto got = ReadLine(left);
    if (!got) break;
    out.push_back(std::move(*got));
  }
  return out;
}

// Unread bytes from before the call also break the silence, even part of a line; an end of stream
// alone does not.
bool ScriptServer::Silent(std::chrono::milliseconds window) {
  std::unique_lock lk(impl->mutex);
  return !impl->cv.wait_for(lk, window, [&] { return !impl->received.empty(); });
}

std::string ScriptServer::Pending() {
  std::lock_guard lk(impl->mutex);
  return impl->received;
}

void ScriptServer::PauseReading(bool paused) {
  {
    std::lock_guard lk(impl->mutex);
    impl->paused = paused;
  }
  if (!paused) {
    // Posted because startRead belongs to the I/O thread. Resuming twice is harmless, as reading
    // allows only one read.
    asio::post(impl->io, [this] {
      if (impl->peer) impl->startRead(impl->peer);
    });
  }
}

// Leaves received alone, so lines already in can still be read.
void ScriptServer::Close() {
  impl->run([&] { impl->closePeer(impl->peer); });
}

bool ScriptServer::Register(std::string_view nick, std::string_view isupport) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool sawNick = false, sawUser = false;
  // NICK and USER may come in either order; other lines are consumed. The nick the client asks for
  // is not compared with nick.
  while (!(sawNick && sawUser)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    auto line = ReadLine(left);
    if (!line) return false;
    std::string_view l = *line;
    // Also matches "CAP LS 302"; the empty list offers no capabilities.
    if (l.starts_with("CAP LS")) SendLine(":irc.test CAP * LS :");
    if (l.starts_with("NICK ")) sawNick = true;
    if (l.starts_with("USER ")) sawUser = true;
  }
  std::string n(nick);
  SendLine(":irc.test 001 " + n + " :Welcome to the test network " + n);
  SendLine(":irc.test 005 " + n + " " + std::string(isupport) + " :are supported by this server");
  // 422 stands in for the MOTD, whose end many clients take as the end of registration.
  SendLine(":irc.test 422 " + n + " :MOTD File is missing");
  return true;
}

}  // namespace irc::testing
