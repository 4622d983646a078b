// The connection's life on the client's strand: dialing (resolve, connect,
// TLS handshake, each asynchronous and with its deadline), reading and
// framing lines, writing, and disconnecting.
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>

#include "irc/core.hpp"
#include "irc/net/tls_context.hpp"
#include "irc/net/tls_errors.hpp"
#include "irc/wire/address.hpp"
#include "irc/wire/event_packet.hpp"

namespace irc::detail {

using tcp = asio::ip::tcp;

namespace {

// The longest line Send takes, without its line end: more than any server
// accepts, and a bound on what one call can make us hold.
constexpr std::size_t maxSendLine = 65536;
constexpr std::size_t plainReadBuffer = 64 * 1024;
// A turn on the strand reads a plain socket this often at most, and no more
// once this long has passed: other clients of the engine wait meanwhile.
constexpr int readsPerTurn = 8;
constexpr auto turnLength = std::chrono::microseconds(1500);

std::string readErrorText(const std::error_code& ec) {
  // A TLS peer that closes without close_notify ends the stream just as well.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  return ec.message();
}

// Drops the line end a caller gave; refuses a line with a line break or NUL
// still inside, or longer than any server takes.
Error checkLine(std::string_view& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return ErrInvalidLine;
  if (line.size() > maxSendLine) return ErrLineTooLong;
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Connecting.

Error Core::Connect(std::string_view address, bool tls) {
  if (destroyed.load() || ctx->Done()) return ErrDestroyed;
  // A setting that would break its line is refused before anything happens.
  if (Error err = config.Validate()) return err;
  std::string addr(address);
  if (!MayWait()) {
    // Nobody waits here: a dial failure becomes an event.
    onStrand([this, addr = std::move(addr), tls]() mutable {
      userConnect(std::move(addr), tls, [this](Error err) {
        if (err) emitOnStrand(std::make_shared<Event>(NewErrorEvent("dial", err.Message())));
      });
    });
    return {};
  }
  return waitOnStrand<Error>(
      [this, addr = std::move(addr), tls](auto done) mutable { userConnect(std::move(addr), tls, std::move(done)); });
}

void Core::userConnect(std::string address, bool tls, std::function<void(Error)> done) {
  // The user's own Connect ends a pending reconnection and starts afresh.
  reconnectTimer->Cancel();
  // A host with an STS policy is only ever reached over TLS.
  applyStsPolicy(address, tls);
  lastAddress = address;
  lastTls = tls;
  connectOnStrand(std::move(address), tls, std::move(done));
}

void Core::endForReplacement() {
  cancelAttempt();
  // The old connection's end is told before the new one begins, and nothing
  // it reads afterwards is delivered.
  if (conn) {
    auto old = conn;
    ownEnding = true;  // a replaced connection never leads to a reconnection
    closeLink(*old);
    linkEnded(old, asio::error::eof);
  }
  ownEnding = false;
  isupport.Reset();
  router.SetStatusPrefixes({});
  limitsTold.clear();
  std::unique_lock lk(mutex);
  router.SetCaseMapping({});
  quit = false;
}

// ---------------------------------------------------------------------------
// Disconnecting.

Error Core::Disconnect() {
  if (OnStrand()) return disconnectOnStrand();
  bool connected;
  {
    std::shared_lock lk(mutex);
    connected = conn != nullptr;
  }
  asio::post(strand, [self = shared_from_this()] { self->disconnectOnStrand(); });
  return connected ? Error() : ErrNoConnection;
}

Error Core::disconnectOnStrand() {
  // A connection still being made ends here; none is stored yet.
  cancelAttempt();
  ownEnding = true;
  reconnectTimer->Cancel();
  if (!conn) return ErrNoConnection;
  {
    std::unique_lock lk(mutex);
    quit = true;
  }
  closeLink(*conn);
  return {};
}

void Core::closeLink(Link& link) {
  if (link.closed) return;
  link.closed = true;
  link.closedByUs = true;
  if (link.writeDeadline) link.writeDeadline->Cancel();
  std::error_code ignored;
  auto& s = link.Socket();
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

// ---------------------------------------------------------------------------
// Reading.

void Core::readMore(const std::shared_ptr<Link>& link) {
  if (link->closed || link != conn) return;
  // Back-pressure: while the handlers are behind, TCP holds the flood.
  if (events.Pending() > hooks.maxPendingEvents) {
    pausedRead = link;
    return;
  }
  link->reading = true;
  if (link->tls) {
    link->tls->async_read_some(
        asio::buffer(link->tlsBuffer),
        asio::bind_executor(strand, [this, self = shared_from_this(), link](std::error_code ec, std::size_t n) {
          onRead(link, ec, link->tlsBuffer.data(), n);
        }));
    return;
  }
  // Plain sockets wait until readable and read into a buffer of the thread:
  // an idle client holds no read buffer at all.
  link->socket.async_wait(
      tcp::socket::wait_read, asio::bind_executor(strand, [this, self = shared_from_this(), link](std::error_code ec) {
        if (ec) return onRead(link, ec, nullptr, 0);
        thread_local std::unique_ptr<char[]> buffer(new char[plainReadBuffer]);
        // What a flood has waiting is read in a few reads per turn, since
        // each turn costs the strand's hand-off (and an allocation in it); a
        // few only, so that the engine's other clients get their turn soon.
        const auto turnStart = std::chrono::steady_clock::now();
        for (int reads = 0;; ++reads) {
          std::error_code rec;
          const std::size_t n = link->socket.read_some(asio::buffer(buffer.get(), plainReadBuffer), rec);
          if (rec == asio::error::would_block || rec == asio::error::try_again) {
            link->reading = false;
            return readMore(link);
          }
          if (!consumeRead(link, rec, buffer.get(), n)) return;
          if (reads + 1 == readsPerTurn || n < plainReadBuffer || !events.Empty() || link->closed ||
              std::chrono::steady_clock::now() - turnStart > turnLength)
            break;
          link->reading = true;
        }
        readMore(link);
      }));
}

void Core::onRead(const std::shared_ptr<Link>& link, std::error_code ec, const char* data, std::size_t n) {
  if (consumeRead(link, ec, data, n)) readMore(link);
}

bool Core::consumeRead(const std::shared_ptr<Link>& link, std::error_code ec, const char* data, std::size_t n) {
  link->reading = false;
  // A replaced or closed connection delivers nothing more.
  if (link != conn) return false;
  if (ec || link->closed) {
    linkEnded(link, ec ? ec : asio::error::eof);
    return false;
  }
  // Anything from the server answers the keep-alive probe.
  if (pingTimer->Armed()) pingTimer->Cancel();
  frame(link, std::string_view(data, n));
  if (link != conn) return false;
  // A reaction closed the connection while its lines were handled.
  if (link->closed) {
    linkEnded(link, asio::error::eof);
    return false;
  }
  if (!events.Empty()) scheduleDrain();
  // The server's WebSocket close: nothing more is read.
  if (link->wsEnded) {
    endWebSocket(link);
    return false;
  }
  return true;
}

void Core::frame(const std::shared_ptr<Link>& linkPtr, std::string_view data) {
  Link& link = *linkPtr;
  if (link.ws) return frameWebSocket(linkPtr, data);
  link.lines.Feed(
      data, [this](std::string_view line) { deliverLine(line); }, [this] { lineTooLong(); },
      [&link] { return link.closed; });
}

void Core::lineTooLong() {
  emitOnStrand(std::make_shared<Event>(NewErrorEvent("parse", "Read failed: " + ErrLineTooLong.Message())));
}

void Core::deliverLine(std::string_view line) {
  if (destroyed.load()) return;
  // The usual CR is the one before the LF; any others are deleted too.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (hooks.wireLog) wireLogged(WireDirection::Read, line);
  std::string cleaned;
  if (line.find('\r') != std::string_view::npos) {
    cleaned.reserve(line.size());
    for (char c : line)
      if (c != '\r') cleaned.push_back(c);
    line = cleaned;
  }
  // With nothing waiting the line is handled at once in the one event kept
  // for it; otherwise it waits its turn behind the queue.
  const bool inline_ = events.Empty() && !draining;
  EventPtr e;
  if (inline_) {
    // The size check is not worth making on every line.
    if (!lineEvent || lineEvent.use_count() != 1 ||
        (++lineEventUses % 256 == 0 && EventAccess::HoldsLargeBuffers(*lineEvent)))
      lineEvent = std::make_shared<Event>();
    e = lineEvent;
  } else {
    e = events.Take();
  }
  Event& ev = *e;
  ContextPtr scope = std::move(EventAccess::Scope(ev));  // parsing resets the event, scope included
  Error err = ParseLine(line, ev);
  EventAccess::Scope(ev) = std::move(scope);
  if (err) {
    emitOnStrand(std::make_shared<Event>(NewErrorEvent("parse", "Read failed: " + err.Message())));
    if (!inline_) events.Recycle(std::move(e));
    return;
  }
  prepare(ev);
  if (!inline_) {
    emitOnStrand(std::move(e));
    return;
  }
  events.Hold();
  draining = true;
  handleOne(ev);
  draining = false;
  events.Released();
  if (e.use_count() == 2) EventAccess::ResetForReuse(ev);
  e.reset();
  // Events the line gave rise to come before the next line.
  if (!events.Empty()) drain();
}

void Core::linkEnded(const std::shared_ptr<Link>& link, std::error_code ec, std::string_view reason) {
  if (link != conn) return;
  const bool ours = link->closedByUs;
  // An STS policy lasts its duration from the end of the last secure connection.
  if (link->tls) secureLinkClosed();
  if (!link->closed) closeLink(*link);
  registrationTimer->Cancel();
  pingTimer->Cancel();
  quitTimer->Cancel();
  // Our own closing reads as the end of the stream.
  std::string why;
  if (!reason.empty())
    why = reason;
  else if (ours &&
           (!ec || ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::bad_descriptor))
    why = "EOF";
  else
    why = readErrorText(ec);
  emitOnStrand(std::make_shared<Event>(NewErrorEvent("read", "Read failed: " + why)));
  {
    std::unique_lock lk(mutex);
    conn.reset();
    ready = false;
  }
  noteBacklog();
  if (pausedRead == link) pausedRead.reset();
  // Lines still waiting to be written went nowhere.
  link->out.FailWaiters(ErrNoConnection);
  emitOnStrand(std::make_shared<Event>(NewEvent("client", "disconnect")));
  for (auto& w : std::exchange(quitWaiters, {})) w({});
  scheduleReconnect();
}

void Core::SetWire(std::function<void(std::string_view)> w) {
  waitOnStrand([&](auto done) {
    wire = std::move(w);
    done();
  });
}

void Core::Feed(std::string_view line) {
  waitOnStrand([&](auto done) {
    deliverLine(line);
    if (!events.Empty()) drain();
    done();
  });
}

// ---------------------------------------------------------------------------
// Writing.

Error Core::Send(std::string_view line) {
  // One call writes one line: the caller's line end is replaced by ours, and a
  // line break (or NUL) left inside would smuggle in a second command.
  if (Error err = checkLine(line)) return err;
  if (OnStrand()) return sendBounded(line);
  if (!MayWait()) {
    if (!Connected()) return ErrNoConnection;
    asio::post(strand, [self = shared_from_this(), l = std::string(line)] {
      // Nobody waits for the answer: a refusal is told as the queue tells its own.
      if (self->sendBounded(l) == ErrSendQueueFull)
        self->emitOnStrand(std::make_shared<Event>(NewErrorEvent("send", ErrSendQueueFull.Message())));
    });
    return {};
  }
  return waitOnStrand<Error>([this, l = std::string(line)](auto done) {
    if (Error err = sendBounded(l, done)) done(std::move(err));
  });
}

Error Core::sendOnStrand(std::string_view line, std::function<void(Error)> waiter) {
  if (Error err = checkLine(line)) return err;
  if (wire) {
    if (hooks.wireLog) wireLogged(WireDirection::Written, line);
    noteOwnEnding(line);
    lastSend = clock->Now();
    wire(line);
    if (waiter) waiter({});
    return {};
  }
  if (!conn || conn->closed) return ErrNoConnection;
  Link& link = *conn;
  if (link.writeBroken) return Error::New(std::error_code(asio::error::timed_out).message());
  if (hooks.wireLog) wireLogged(WireDirection::Written, line);
  noteOwnEnding(line);
  if (line.size() > 5 && (line[0] == 'J' || line[0] == 'j')) noteSentJoin(line);
  if (link.ws) {
    // One message a line, without its CR LF.
    thread_local std::string frame;
    frame.clear();
    link.ws->WriteLine(line, frame);
    link.out.AppendBytes(frame, std::move(waiter));
  } else {
    link.out.Append(line, std::move(waiter));
  }
  // The keep-alive measures silence from here: the line is as good as out.
  lastSend = clock->Now();
  writeMore(conn);
  noteBacklog();
  return {};
}

Error Core::sendBounded(std::string_view line, std::function<void(Error)> waiter) {
  if (conn && !backlogTakes(line)) return ErrSendQueueFull;
  return sendOnStrand(line, std::move(waiter));
}

void Core::writeMore(const std::shared_ptr<Link>& link) {
  if (link->closed) return;
  const std::string_view bytes = link->out.Start();
  if (bytes.empty()) return;
  // A write that does not finish in time breaks the connection: part of a
  // line (or of a TLS record) may be out.
  const std::uint64_t generation = link->out.Generation();
  link->writeDeadline->At(clock->Now() + std::chrono::duration_cast<Clock::duration>(hooks.writeTimeout),
                          [this, self = shared_from_this(), link, generation] {
                            // A write that finished may not have reached the strand yet (a
                            // clock can jump): once more through the engine's queue, behind
                            // any completion already in it, before giving up on it.
                            asio::post(strand.get_inner_executor(), [this, self, link, generation] {
                              asio::post(strand, [this, self, link, generation] {
                                if (link->out.Busy() && link->out.Generation() == generation)
                                  writeDone(link, asio::error::timed_out, true);
                              });
                            });
                          });
  auto done = asio::bind_executor(
      strand, [this, self = shared_from_this(), link](std::error_code ec, std::size_t) { writeDone(link, ec); });
  if (link->tls)
    asio::async_write(*link->tls, asio::buffer(bytes), std::move(done));
  else
    asio::async_write(link->socket, asio::buffer(bytes), std::move(done));
}

void Core::writeDone(const std::shared_ptr<Link>& link, std::error_code ec, bool deadline) {
  const Error err = ec ? Error::New(ec.message()) : Error();
  if (deadline) {
    // The write may still be under way on another thread: its bytes stay
    // until its completion comes.
    link->writeBroken = true;
    if (!link->out.Abandon(err)) return;
  } else {
    link->writeDeadline->Cancel();
    if (ec == asio::error::timed_out) link->writeBroken = true;
    if (!link->out.Finish(err)) return;  // the deadline came first
  }
  noteBacklog();
  if (!ec) {
    writeMore(link);
    // After the server's close, the connection ends once our answer is out.
    if (link->wsEnded) endWebSocket(link);
    return;
  }
  // Our own closing is no write failure.
  if (link->closedByUs && ec != asio::error::timed_out) return;
  if (link == conn) {
    emitOnStrand(std::make_shared<Event>(NewErrorEvent("write", ec.message())));
    // Closed as Disconnect would (the read then ends as "EOF"), yet a
    // failure under us rather than our own ending: it may reconnect.
    {
      std::unique_lock lk(mutex);
      quit = true;
    }
    closeLink(*link);
  }
}

}  // namespace irc::detail
