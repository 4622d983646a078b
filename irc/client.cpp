// The client core: construction, identity, the connection and its reader,
// direct sending, the send loop, and the event loop with its dispatch.
#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <shared_mutex>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

#include "irc/client.hpp"
#include "irc/connection.hpp"
#include "irc/ircutil/casemap.hpp"

namespace irc {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Construction and identity.

std::shared_ptr<Client> New(ContextPtr ctx, Config config, Hooks hooks) {
  std::shared_ptr<Client> c(new Client(std::move(ctx), std::move(config), std::move(hooks)));
  c->start();
  return c;
}

Client::Client(ContextPtr parent, irc::Config cfg, Hooks h)
    : id(generateID()),
      config(cfg.WithDefaults()),
      hooks(std::move(h)),
      clock(hooks.clock ? hooks.clock : Clock::Real()),
      handlerSnapshot(std::make_shared<const std::vector<Handler>>()) {
  targetIds.reserve(16);
  status = std::make_shared<irc::Status>();
  AddTarget(status);
  ctx = Context::WithCancel(parent ? parent : Context::Background());
  ctxStop = ctx->StopToken();
}

void Client::start() {
  eventLoop = std::jthread([this](std::stop_token st) { handleEventLoop(st); });
  eventLoopId = eventLoop.get_id();
  sendLoop = std::jthread([this](std::stop_token st) { handleSendLoop(st); });
}

Client::~Client() {
  ctx->Cancel();
  const auto self = std::this_thread::get_id();
  // The last reference may be dropped on one of the client's own threads
  // (inside a handler); that thread cannot join itself.
  auto finish = [&](std::jthread& t) {
    if (!t.joinable()) return;
    t.request_stop();
    if (t.get_id() == self)
      t.detach();
    else
      t.join();
  };
  finish(eventLoop);
  finish(sendLoop);
  std::shared_ptr<Connection> c;
  {
    std::unique_lock lk(mutex);
    c = std::move(conn);
  }
  if (c) c->Close();
  std::vector<Reader> rs;
  {
    std::lock_guard lk(readersMutex);
    rs = std::move(readers);
  }
  for (auto& r : rs) finish(r.thread);
}

std::string Client::Nick() const {
  std::shared_lock lk(mutex);
  return nick;
}

std::string Client::User() const {
  std::shared_lock lk(mutex);
  return user;
}

std::string Client::Host() const {
  std::shared_lock lk(mutex);
  return host;
}

bool Client::CapEnabled(std::string_view name) const {
  std::shared_lock lk(mutex);
  auto it = capEnabled.find(name);
  return it != capEnabled.end() && it->second;
}

std::string Client::CapData(std::string_view name) const {
  std::shared_lock lk(mutex);
  auto it = capData.find(name);
  return it != capData.end() ? it->second : std::string();
}

bool Client::Ready() const {
  std::shared_lock lk(mutex);
  return ready;
}

bool Client::Connected() const {
  std::shared_lock lk(mutex);
  return conn != nullptr;
}

void Client::SetValue(std::string key, std::any value) {
  std::unique_lock lk(mutex);
  values.insert_or_assign(std::move(key), std::move(value));
}

int Client::PrivmsgOverhead(std::string_view targetName, bool action) const {
  std::shared_lock lk(mutex);
  if (user.empty() || host.empty()) return 200;
  // ":" nick "!" user "@" host " PRIVMSG " target " :" text
  int n = int(nick.size() + user.size() + host.size() + targetName.size()) + 14;
  // "\x01ACTION " text "\x01"
  if (action) n += 9;
  return n;
}

void Client::Say(std::string_view targetName, std::string_view text) {
  SendQueuedf("PRIVMSG %s :%s", targetName, text);
}

void Client::Describe(std::string_view targetName, std::string_view text) {
  SendCTCP("ACTION", targetName, false, text);
}

void Client::Destroy() { ctx->Cancel(); }

bool Client::Destroyed() const { return ctx->Done(); }

namespace {

std::mutex prngMutex;

std::mt19937_64& processPrng() {
  static std::mt19937_64 prng{[] {
    std::random_device rd;
    return (std::uint64_t(rd()) << 32) ^ rd();
  }()};
  return prng;
}

void appendHex(std::string& out, std::uint64_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  char buf[16];
  int i = 16;
  do {
    buf[--i] = digits[v & 15];
    v >>= 4;
  } while (v);
  out.append(buf + i, 16 - i);
}

}  // namespace

std::uint64_t Client::random63() {
  if (hooks.random) return hooks.random() & 0x7fff'ffff'ffff'ffffULL;
  std::lock_guard lk(prngMutex);
  return processPrng()() >> 1;
}

std::string Client::generateID() {
  unsigned char b[12];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += std::size_t(n);
  }
  if (got == sizeof b) {
    const auto t = std::uint32_t(std::time(nullptr));
    b[4] = std::uint8_t(t >> 24);
    b[5] = std::uint8_t(t >> 16);
    b[6] = std::uint8_t(t >> 8);
    b[7] = std::uint8_t(t);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(24, '0');
    for (int i = 0; i < 12; ++i) {
      out[2 * i] = digits[b[i] >> 4];
      out[2 * i + 1] = digits[b[i] & 15];
    }
    return out;
  }
  // No system randomness: a generator seeded with the time still gives IDs
  // that differ between clients made at different moments.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::mt19937_64 prng(static_cast<std::uint64_t>(nanos));
  std::string out;
  while (out.size() < 24) appendHex(out, prng() >> 1);
  out.resize(24);
  return out;
}

// ---------------------------------------------------------------------------
// The connection.

Error Client::Connect(std::string_view address, bool tls) {
  if (Connected()) Disconnect();
  isupport.Reset();
  {
    std::unique_lock lk(mutex);
    quit = false;
  }
  EmitNonBlocking(NewEvent("client", "connecting"));

  Connection::Options opts;
  opts.tls = tls;
  opts.skipVerify = config.SkipSSLVerification;
  opts.writeTimeout = hooks.writeTimeout;
  auto [c, err] = Connection::Dial(address, opts);
  if (err) return err;

  {
    std::unique_lock lk(mutex);
    conn = c;
  }
  EmitNonBlocking(NewEvent("client", "connect"));

  std::lock_guard lk(readersMutex);
  reapReaders();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  readers.push_back(Reader{std::jthread([this, c = c, finished] {
                             handleRead(c);
                             finished->store(true);
                           }),
                           finished});
  return {};
}

void Client::reapReaders() {
  for (auto it = readers.begin(); it != readers.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = readers.erase(it);
    } else {
      ++it;
    }
  }
}

Error Client::Disconnect() {
  std::unique_lock lk(mutex);
  if (!conn) return ErrNoConnection;
  quit = true;
  return conn->Close();
}

Error Client::Send(std::string_view line) {
  std::shared_ptr<Connection> c;
  {
    std::shared_lock lk(mutex);
    c = conn;
  }
  if (!c) return ErrNoConnection;

  // One call writes one line: the caller's line end is replaced by ours, and a
  // line break (or NUL) left inside would smuggle in a second command.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return ErrInvalidLine;

  std::string wire;
  wire.reserve(line.size() + 2);
  wire.append(line);
  wire.append("\r\n");
  if (std::error_code ec = c->Write(std::move(wire))) {
    Error err = Error::New(ec.message());
    EmitNonBlocking(NewErrorEvent("write", ec.message()));
    Disconnect();
    return err;
  }
  const auto now = clock->Now();
  std::unique_lock lk(mutex);
  lastSend = now;
  return {};
}

namespace {

std::string readErrorText(const std::error_code& ec) {
  // A TLS peer that closes without close_notify ends the stream just as well.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  return ec.message();
}

}  // namespace

void Client::handleRead(std::shared_ptr<Connection> c) {
  constexpr std::size_t chunk = 64 * 1024;
  std::string buf(chunk, '\0');
  std::string partial;   // an unterminated line carried over from the last chunk
  std::string cleaned;   // a line with its CR and LF bytes deleted
  bool discarding = false;  // inside a line already found too long
  const std::size_t maxLine = hooks.maxLineLength;
  const auto closed = c->ClosedToken();

  // The events of one read go on the queue together, under one lock, in
  // pooled events parsed in place.
  std::vector<EventPtr> spare;
  std::vector<EventPtr> batch;
  auto fresh = [&] {
    if (spare.empty()) takeEvents(spare, 64);
    EventPtr e = std::move(spare.back());
    spare.pop_back();
    return e;
  };
  auto queue = [&](EventPtr e) {
    prepare(*e);
    batch.push_back(std::move(e));
  };
  auto queueError = [&](Event ev) {
    EventPtr e = fresh();
    e->takeContents(std::move(ev));
    queue(std::move(e));
  };
  auto flush = [&] {
    if (batch.empty()) return;
    // Once the client has ended nobody takes events any more.
    if (ctx->Done())
      batch.clear();
    else
      events.PushAllNoWait(batch);
  };
  auto deliverLine = [&](std::string_view line) {
    // The usual CR is the one before the LF; any others are deleted too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::size_t cr = line.find('\r'); cr != std::string_view::npos) {
      cleaned.assign(line.substr(0, cr));
      for (std::string_view rest = line.substr(cr + 1);;) {
        cr = rest.find('\r');
        cleaned.append(rest.substr(0, cr));
        if (cr == std::string_view::npos) break;
        rest.remove_prefix(cr + 1);
      }
      line = cleaned;
    }
    EventPtr e = fresh();
    ContextPtr scope = std::move(e->ctx);  // parsing resets the event, scope included
    Error err = ParsePacket(line, *e);
    e->ctx = std::move(scope);
    if (err) {
      spare.push_back(std::move(e));
      queueError(NewErrorEvent("parse", "Read failed: " + err.Message()));
    } else {
      queue(std::move(e));
    }
  };
  auto tooLong = [&] { queueError(NewErrorEvent("parse", "Read failed: " + ErrLineTooLong.Message())); };

  std::error_code ec;
  for (;;) {
    // Back-pressure: a server that floods faster than the handlers keep up is
    // held off by TCP rather than by memory.
    events.WaitAtMost(hooks.maxPendingEvents, closed);
    std::size_t n = c->ReadSome(buf.data(), buf.size(), ec);
    if (ec) break;

    std::string_view data(buf.data(), n);
    while (!data.empty()) {
      auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        if (discarding) break;
        if (partial.size() + data.size() > maxLine + 1) {
          partial.clear();
          discarding = true;
        } else {
          partial.append(data);
        }
        break;
      }
      std::string_view piece = data.substr(0, nl);
      data.remove_prefix(nl + 1);
      if (discarding) {
        discarding = false;
        tooLong();
        continue;
      }
      // The bound is on the line's content; a CR before the LF is line end.
      std::size_t length = partial.size() + piece.size();
      if (length > 0 && (piece.empty() ? partial.back() : piece.back()) == '\r') --length;
      if (length > maxLine) {
        partial.clear();
        tooLong();
        continue;
      }
      if (partial.empty()) {
        deliverLine(piece);
      } else {
        partial.append(piece);
        deliverLine(partial);
        partial.clear();
      }
    }
    flush();
  }

  EmitNonBlocking(NewErrorEvent("read", "Read failed: " + readErrorText(ec)));
  {
    std::unique_lock lk(mutex);
    if (conn == c) {
      conn.reset();
      ready = false;
    }
  }
  EmitNonBlocking(NewEvent("client", "disconnect"));
}

// ---------------------------------------------------------------------------
// The send queue.

void Client::SendQueued(std::string line) { sends.PushNoWait(std::move(line)); }

void Client::handleSendLoop(std::stop_token st) {
  const std::int64_t rate = config.SendRate;
  std::int64_t allowance = rate;
  Clock::time_point lastRefresh{};
  bool opened = false;  // against the zero time the elapsed time is "for ever"
  while (auto line = sends.Pop(st)) {
    const auto now = clock->Now();
    const auto elapsed = opened ? now - lastRefresh : Clock::duration::max();
    if (elapsed >= 1s) {
      lastRefresh = now;
      allowance = rate - 1;
      opened = true;
    } else if (--allowance <= 0) {
      clock->SleepUntil(now + (1s - elapsed), st);
      if (st.stop_requested()) return;
      lastRefresh = now;
      allowance = rate - 1;
    }
    Send(*line);
  }
}

// ---------------------------------------------------------------------------
// Events.

void Client::AddHandler(Handler handler) {
  std::unique_lock lk(mutex);
  handlers.push_back(std::move(handler));
  handlerSnapshot = std::make_shared<const std::vector<Handler>>(handlers);
  handlersVersion.fetch_add(1, std::memory_order_release);
}

ContextPtr Client::prepare(Event& event) {
  // A reused event keeps the scope it had, reopened when it was recycled.
  if (!event.ctx) event.ctx = Context::WithCancel(ctx);
  return event.ctx;
}

namespace {

// Events kept for reuse per client, and how many move between the loop and
// the pool at a time. The pool never holds more than were in flight at once;
// a flood keeps about the reader's back-pressure bound in flight, and events
// allocated beyond the pool would be freed on the other thread.
constexpr std::size_t poolLimit = 10240;
constexpr std::size_t poolBatch = 64;

}  // namespace

EventPtr Client::takeEvent() {
  {
    std::lock_guard lk(poolMutex);
    if (!pool.empty()) {
      EventPtr e = std::move(pool.back());
      pool.pop_back();
      return e;
    }
  }
  return std::make_shared<Event>();
}

void Client::takeEvents(std::vector<EventPtr>& into, std::size_t n) {
  {
    std::lock_guard lk(poolMutex);
    while (n > 0 && !pool.empty()) {
      into.push_back(std::move(pool.back()));
      pool.pop_back();
      --n;
    }
  }
  for (; n > 0; --n) into.push_back(std::make_shared<Event>());
}

void Client::recycle(EventPtr&& event) {
  // Handlers get the event by reference and copy what they keep, so a use
  // count of one means nobody else can see it any more.
  if (event.use_count() != 1 || event->holdsLargeBuffers()) return;
  Event& e = *event;
  if (e.ctx && e.ctx.use_count() == 1)
    e.ctx->reopen();
  else
    e.ctx.reset();
  e.targets.clear();  // the targets themselves must not be kept alive
  // Made on this thread, so freed here: the reader's parse would otherwise
  // free them across threads.
  e.RenderTags.clear();
  recycled.push_back(std::move(event));
  if (recycled.size() >= poolBatch) flushRecycled();
}

void Client::flushRecycled() {
  if (recycled.empty()) return;
  {
    std::lock_guard lk(poolMutex);
    for (auto& e : recycled) {
      if (pool.size() >= poolLimit) break;
      pool.push_back(std::move(e));
    }
  }
  recycled.clear();
}

ContextPtr Client::Emit(Event event) {
  // The loop must never wait on its own queue.
  if (std::this_thread::get_id() == eventLoopId) return EmitNonBlocking(std::move(event));
  EventPtr e = takeEvent();
  e->takeContents(std::move(event));
  ContextPtr scope = prepare(*e);
  // Once the client has ended nobody takes events any more: drop them rather
  // than let the caller wait for ever.
  if (ctx->Done()) return scope;
  events.Push(std::move(e), ctxStop);
  return scope;
}

ContextPtr Client::EmitNonBlocking(Event event) {
  EventPtr e = takeEvent();
  e->takeContents(std::move(event));
  ContextPtr scope = prepare(*e);
  if (ctx->Done()) return scope;
  events.PushNoWait(std::move(e));
  return scope;
}

void Client::handleOne(const EventPtr& event) {
  Event& e = *event;
  handleEvent(e);
  if (e.targets.empty()) handleInTarget(status, e);
  // The snapshot is taken again only after AddHandler has made a new one.
  if (const auto v = handlersVersion.load(std::memory_order_acquire); v != loopHandlersVersion) {
    std::shared_lock lk(mutex);
    loopHandlers = handlerSnapshot;
    loopHandlersVersion = handlersVersion.load(std::memory_order_relaxed);
  }
  for (const Handler& h : *loopHandlers) h(e, *this);
  if (e.kind == "input" && !e.preventedDefault) {
    std::string line = ircutil::ToUpperSimple(e.verb);
    line.push_back(' ');
    line.append(e.Text);
    SendQueued(std::move(line));
  }
  if (e.ctx) e.ctx->Cancel();
}

void Client::handleEventLoop(std::stop_token) {
  const auto interval = hooks.tickInterval;
  auto nextTick = clock->Now() + interval;
  auto tick = [&] {
    auto e = std::make_shared<Event>(NewEvent("client", "tick"));
    prepare(*e);
    handleOne(e);
  };
  // Queued events are taken in batches, one lock for all that are there.
  constexpr std::size_t maxBatch = 256;
  std::vector<EventPtr> batch;
  batch.reserve(maxBatch);
  std::size_t next = 0;
  while (!ctx->Done()) {
    // Ticks are checked between queued events too, so a busy queue cannot
    // starve them.
    if (clock->Now() >= nextTick) {
      nextTick += interval;
      tick();
      continue;
    }
    if (next == batch.size()) {
      batch.clear();
      next = 0;
      if (!events.PopAllUntil(*clock, ctxStop, nextTick, batch, maxBatch)) continue;
    }
    EventPtr e = std::move(batch[next++]);
    handleOne(e);
    recycle(std::move(e));
    events.Release();
  }
  flushRecycled();
  Disconnect();
  auto destroy = std::make_shared<Event>(NewEvent("client", "destroy"));
  prepare(*destroy);
  handleOne(destroy);
}

}  // namespace irc
