#pragma once

// The client's workings behind irc::Client. Everything here runs on the
// client's strand unless a comment says otherwise: state is written on the
// strand only (under `mutex`, so that other threads may read it under a
// shared lock) and read on the strand without any lock, so a handler or a
// target can call every accessor without taking a lock it already holds.

#include <any>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "irc/async.hpp"
#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/clock.hpp"
#include "irc/config.hpp"
#include "irc/context.hpp"
#include "irc/engine.hpp"
#include "irc/error.hpp"
#include "irc/event.hpp"
#include "irc/event_queue.hpp"
#include "irc/format.hpp"
#include "irc/isupport/isupport.hpp"
#include "irc/net/write_buffer.hpp"
#include "irc/protocol/ctcp.hpp"
#include "irc/protocol/ircv3.hpp"
#include "irc/protocol/keepalive.hpp"
#include "irc/protocol/reconnect.hpp"
#include "irc/protocol/registrar.hpp"
#include "irc/protocol/sasl.hpp"
#include "irc/protocol/send_queue.hpp"
#include "irc/protocol/sink.hpp"
#include "irc/query.hpp"
#include "irc/route/channel_access.hpp"
#include "irc/route/registry.hpp"
#include "irc/route/router.hpp"
#include "irc/state.hpp"
#include "irc/status.hpp"
#include "irc/sts_store.hpp"
#include "irc/wire/event_access.hpp"
#include "irc/wire/line_framer.hpp"
#include "irc/wire/proxy.hpp"
#include "irc/wire/websocket.hpp"
#include "irc/wire/websocket_url.hpp"

namespace irc::detail {

class Core;
using Strand = asio::strand<asio::any_io_executor>;

// A re-armable one-shot timer on the client's strand, on the client's clock:
// the engine's own timer on the real clock, the clock's schedule otherwise.
// Arming again or cancelling drops a call that has not run yet.
class Timer {
 public:
  explicit Timer(Core& core);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void At(Clock::time_point deadline, std::function<void()> fn);
  void Cancel();
  bool Armed() const { return state->armed; }

 private:
  struct State {
    std::uint64_t generation = 0;
    bool armed = false;
  };
  Core& core;
  std::shared_ptr<State> state;
  std::unique_ptr<asio::steady_timer> real;  // made when first armed: most timers of an idle client never are
  std::uint64_t scheduled = 0;               // the clock's id of the pending call
};

// One TCP or TLS connection and its reading and writing state.
struct Link {
  // I/O objects live on the engine's own executor, and each completion is
  // bound to the strand: an executor of the strand's type would be wrapped
  // (and allocated) anew by every operation.
  Link(const Strand& strand, std::size_t maxLine) : socket(strand.get_inner_executor()), lines(maxLine) {}
  asio::ip::tcp::socket& Socket() { return tls ? tls->next_layer() : socket; }

  asio::ip::tcp::socket socket;                    // plain connections; moved into tls otherwise
  std::shared_ptr<asio::ssl::context> sslContext;  // shared with other connections
  // TLS connections only: a plain one holds no room for the stream.
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls;
  std::vector<char> tlsBuffer;  // TLS records are read into it; plain reads use a per-thread buffer
  LineFramer lines;
  bool reading = false;  // a read is in flight
  bool closed = false;
  bool closedByUs = false;  // Disconnect, Destroy or a replacement closed it
  WriteBuffer out;
  bool writeBroken = false;  // a write outlived its deadline
  std::unique_ptr<Timer> writeDeadline;
  // IRC over WebSocket: the frames of the connection.
  std::unique_ptr<wire::WebSocketCodec> ws;
  std::string wsEnd;  // the server closed or broke the protocol: the reason, once our answer is out
  bool wsEnded = false;
};

// A connection being made (dial.cpp): resolve, connect, the proxy's tunnel,
// TLS and WebSocket handshakes.
class DialGate;

struct Attempt {
  explicit Attempt(const Strand& strand) : resolver(strand.get_inner_executor()), wakeup(strand.get_inner_executor()) {}
  asio::ip::tcp::resolver resolver;
  std::shared_ptr<Link> link;
  std::unique_ptr<Timer> deadline;
  std::unique_ptr<Timer> stagger;  // Happy Eyeballs' delay before the next address
  std::string address;             // as the caller gave it, for messages
  std::string host;                // the IRC server's
  std::string port;
  bool tls = false;
  std::optional<wire::WebSocketURL> ws;
  std::optional<wire::ProxyURL> proxy;
  std::optional<asio::ip::tcp::endpoint> source;  // Config::BindAddress
  std::function<void(Error)> done;
  bool finished = false;
  bool cancelled = false;  // ended by the client's own call, not by a failure
  // The sockets connecting at once, and their completions (index, error)
  // not yet seen by the dialling coroutine, which wakeup wakes.
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> racing;
  std::deque<std::pair<std::size_t, std::error_code>> raced;
  asio::steady_timer wakeup;
  std::string early;  // the server's bytes read with a proxy's or WebSocket's answer
  // The engine's bound on dials in flight, when it has one, and whether
  // this attempt holds one of its slots.
  std::shared_ptr<DialGate> gate;
  bool holdsSlot = false;
};

class Core : public std::enable_shared_from_this<Core>, private SessionSink, private TargetHandling {
 public:
  Core(std::shared_ptr<Engine> engine, ContextPtr parent, irc::Config config, Hooks hooks);
  ~Core();
  // Called once by New, after the client facade exists.
  void Start(Client* owner);
  // Called by DeleteFacade (and again by the facade's destructor, which then
  // does nothing): ends the client and, where the caller may wait, waits for
  // the wind-down; handlers are not called afterwards. False when the
  // wind-down was not taken up while a handler of this client still runs
  // with the facade: it must then be deleted on the strand, after that one.
  bool Release(Client* dying);
  // Deletes a facade whose last reference was dropped; see core.cpp for when
  // that waits for the strand.
  static void DeleteFacade(Client* facade);

  bool OnStrand() const { return strand.running_in_this_thread(); }
  // What a Timer runs on: the strand, and the client's clock (the engine's
  // own timer when that is the real one).
  const Strand& TimerStrand() const { return strand; }
  Clock& TimerClock() const { return *clock; }
  bool OnRealClock() const { return realClock; }
  // The facade given to targets and handlers of the event being handled.
  Client* handlingClient() const { return activeClient; }
  // Whether the calling thread may block for this client.
  bool MayWait() const;

  // --- Accessors (any thread).
  std::string Nick() const;
  std::string User() const;
  std::string Host() const;
  bool CapEnabled(std::string_view name) const;
  std::string CapData(std::string_view name) const;
  bool Ready() const;
  bool Connected() const;
  void SetValue(std::string key, std::any value);
  int PrivmsgOverhead(std::string_view targetName, bool action) const;
  ClientState State() const;

  // --- Connection (any thread).
  Error Connect(std::string_view address, bool tls);
  Error Disconnect();
  Error Send(std::string_view line);
  // sent, when given, is called once the line has left the queue.
  void SendQueued(std::string line, std::function<void()> sent = nullptr);
  std::size_t SendBacklog() const;
  Error Quit(std::string_view reason);

  // --- Events (any thread).
  void AddHandler(Handler handler);
  ContextPtr Emit(Event event, bool wait);
  ContextPtr EmitInput(std::string_view line, TargetPtr target);

  // --- Registry (any thread).
  TargetPtr Target(std::string_view kind, std::string_view name) const;
  std::shared_ptr<irc::Channel> Channel(std::string_view name) const;
  std::shared_ptr<irc::Query> Query(std::string_view name) const;
  std::shared_ptr<irc::Channel> ChannelCaseMapped(std::string_view name) const;
  std::pair<std::string, Error> AddTarget(TargetPtr target);
  std::pair<std::string, Error> RemoveTarget(TargetPtr target);

  void Destroy();
  bool Destroyed() const;
  Error Wait();

  // --- IRCv3 beyond the library's own capabilities (any thread;
  // protocol_ircv3.cpp).
  void Request(std::string line, IRCv3State::RequestDone done);
  Error SendTagged(const TagMap& tags, std::string_view line);
  std::vector<Client::Batch> OpenBatches(std::string_view ref) const;
  std::vector<std::string> Monitor(const std::vector<std::string>& nicks);
  void Unmonitor(const std::vector<std::string>& nicks);
  std::vector<std::string> Online() const;

  // A query of the registry has taken its peer's new nick.
  void QueryRenamed(const irc::Query& query, std::string_view oldName);

  // --- The API beyond the Parts' calls (client_async.cpp; any thread).
  void AsyncConnect(std::string address, bool tls, std::shared_ptr<AsyncOp> op);
  void AsyncQuit(std::string reason, std::shared_ptr<AsyncOp> op);
  void AsyncWait(std::shared_ptr<AsyncOp> op);
  void AsyncSend(std::string line, std::shared_ptr<AsyncOp> op);
  const irc::Engine& EngineRef() const { return *engine; }
  std::any Value(std::string_view key) const;
  ClientPhase Phase() const;

  // For tests of the protocol reactions without a socket: every line the
  // client would write goes to wire instead (connected or not), and Feed
  // handles a server line as if it had been read, waiting until it has been.
  void SetWire(std::function<void(std::string_view)> wire);
  void Feed(std::string_view line);

  const std::string id;
  const irc::Config config;
  isupport::ISupport isupport;  // has its own lock
  std::shared_ptr<irc::Status> status;

 private:
  // Runs fn on the strand: at once when already there, else posted.
  template <class F>
  void onStrand(F&& fn);
  // Posts fn to the strand for a caller that then waits. On a wrapped
  // executor waits at most a second for the strand to take fn up: false when
  // it did not, and fn is withdrawn (it never runs).
  bool postTaken(std::function<void()> fn);
  // Runs a handler's or a target's f; what it throws becomes "error.handler".
  template <class F>
  void guarded(const Event& event, F&& f);
  void handlerThrew(const Event& event, const char* what);
  void wireLogged(WireDirection direction, std::string_view line);
  // For a caller that may wait (MayWait): runs start(done) on the strand and
  // waits until it has called done, now or later, with the result (nothing
  // for void).
  template <class T = void, class F>
  T waitOnStrand(F&& start);

  // --- Pipeline.
  void emitOnStrand(EventPtr event);
  void scheduleDrain();
  void drain();
  void handleOne(Event& event);
  ContextPtr prepare(Event& event);
  void tick();
  void windDown();

  // --- Connection.
  void userConnect(std::string address, bool tls, std::function<void(Error)> done);
  // Ends the current connection and its attempt before another one.
  void endForReplacement();
  // Puts a TLS stream for host on the connection.
  Error prepareTls(Link& link, const std::string& host);
  void connectOnStrand(std::string address, bool tls, std::function<void(Error)> done);
  // What the address and the configuration ask of the dial, checked.
  Error planDial(Attempt& attempt, std::string_view address, bool tls);
  // Dials once the engine lets it (EngineOptions::MaxDialsInFlight).
  void startDial(const std::shared_ptr<Attempt>& attempt);
  void releaseDialSlot(Attempt& attempt);
  asio::awaitable<void> dial(std::shared_ptr<Attempt> attempt);
  asio::awaitable<void> race(std::shared_ptr<Attempt> attempt, std::vector<asio::ip::tcp::endpoint> endpoints);
  asio::awaitable<void> proxyHandshake(std::shared_ptr<Attempt> attempt);
  asio::awaitable<void> webSocketHandshake(std::shared_ptr<Attempt> attempt);
  void finishAttempt(const std::shared_ptr<Attempt>& attempt, Error err);
  void cancelAttempt();
  Error disconnectOnStrand();
  void closeLink(Link& link);
  void readMore(const std::shared_ptr<Link>& link);
  void onRead(const std::shared_ptr<Link>& link, std::error_code ec, const char* data, std::size_t n);
  // Hands a read's bytes to the framer; whether reading goes on.
  bool consumeRead(const std::shared_ptr<Link>& link, std::error_code ec, const char* data, std::size_t n);
  void frame(const std::shared_ptr<Link>& link, std::string_view data);
  // IRC over WebSocket (websocket_link.cpp): the frames read, and the end
  // once our answer to the server's close is out.
  void frameWebSocket(const std::shared_ptr<Link>& link, std::string_view data);
  void endWebSocket(const std::shared_ptr<Link>& link);
  void deliverLine(std::string_view line);
  void lineTooLong();
  void linkEnded(const std::shared_ptr<Link>& link, std::error_code ec, std::string_view reason = {});
  Error sendOnStrand(std::string_view line, std::function<void(Error)> waiter = nullptr);
  // sendOnStrand of a caller's line, within Hooks::maxSendBacklog.
  Error sendBounded(std::string_view line, std::function<void(Error)> waiter = nullptr);
  // Whether line fits in what may wait to be sent.
  bool backlogTakes(std::string_view line) const;
  // Publishes what waits to be sent, after a change.
  void noteBacklog();
  void writeMore(const std::shared_ptr<Link>& link);
  // The end of a write: its completion, or its deadline giving up on it.
  void writeDone(const std::shared_ptr<Link>& link, std::error_code ec, bool deadline = false);

  // --- Send queue.
  void writeQueued(SendQueue::Line& line);

  // --- The session: deadlines, reconnection, quitting.
  void configureSession();  // the concerns' settings, once
  void failLink(const std::shared_ptr<Link>& link, std::string_view reason);
  void noteOwnEnding(std::string_view line);
  bool reconnectWanted() const;
  void scheduleReconnect();
  void sessionReady();
  void quitOnStrand(const std::string& line, std::function<void(Error)> done);

  // --- SASL and STS (session.cpp, around protocol/sasl.cpp and protocol/sts.cpp).
  bool saslConfigured() const { return sasl.Configured(); }
  void handleAuthenticate(Event& event);
  void handleSaslNumeric(Event& event);
  // After a call into sasl: a failure that ended the login's capability
  // negotiation ends the core's too.
  void saslCapsEnded();
  void resetSasl();
  void openStsStore();
  bool applyStsPolicy(std::string& address, bool& tls);
  void noteStsOffer(std::string_view value);
  void secureLinkClosed();

  // --- Protocol reactions: the client's own reaction to an event.
  void handleEvent(Event& event);
  void handleConnect(Event& event);
  void handleWelcome(Event& event);
  void handleNickError(Event& event);
  void handleWho(Event& event);
  void handleCap(Event& event);
  void capListed(Event& event);
  // Stores a listed capability's value in capData, within its bounds.
  void keepCapData(std::string_view name, std::string_view value);
  void capAcknowledged(Event& event);
  void capRefused(Event& event);
  void capOffered(Event& event);
  void capWithdrawn(Event& event);
  void handleLanguages();
  void requestCaps(bool withSasl = false);
  void handleTick(Event& event);
  void handlePing(Event& event);
  void handleISupport(Event& event);
  void handleEndOfMotd(Event& event);
  void handleJoinRefused(Event& event);
  std::shared_ptr<irc::Channel> channelNamed(std::string_view name) const;
  void forgetChannel(const std::shared_ptr<irc::Channel>& channel);
  void handleHostHidden(Event& event);
  void handleChannelModes(Event& event);
  void noteChannelKey(const irc::Channel& channel, const Event& event, int modesAt);
  void noteSentJoin(std::string_view line);
  std::string_view withoutStatusPrefix(std::string_view recipient) const;
  void handleCTCPRequest(Event& event);
  void handleJoin(Event& event);
  void handlePart(Event& event);
  void handleKick(Event& event);
  void handleNick(Event& event);
  void handleChghost(Event& event);
  void handleUserEvent(Event& event);
  void handleMode(Event& event);
  void handleNames(Event& event);
  void handleMessage(Event& event);
  void handleNotice(Event& event);
  template <class... Args>
  void sendf(std::string_view format, const Args&... args) {
    sendOnStrand(Sprintf(format, args...));
  }
  void emitEvent(Event event) { emitOnStrand(std::make_shared<Event>(std::move(event))); }
  // A bound on what a server can make the client keep was reached: told
  // once per connection and limit as "error.limit", with the limit's name
  // first in its text.
  void limitReached(std::string_view name, std::string_view what);

  // --- IRCv3 beyond the library's own capabilities (protocol_ircv3.cpp),
  // each inert until its capability or option is on.
  // Before the reaction: true when the event was handled here instead.
  bool ircv3Takes(Event& event);
  // After routing, before the handlers.
  void ircv3Handled(Event& event);
  bool extraCapWanted(std::string_view name) const;
  void ircv3Connected();
  void ircv3Disconnected();
  void ircv3Ready();
  void routeReplayed(Event& event);
  void routeTagmsg(Event& event);
  bool routeOwnMessage(Event& event);
  void handleMonitorReply(Event& event);
  std::vector<std::string> monitorOnStrand(const std::vector<std::string>& nicks);
  void refreshCapFlags();
  bool capOn(std::string_view name) const;
  void applyMonitorEffects(const MonitorSet::Effects& fx);
  void requestOnStrand(std::string line, IRCv3State::RequestDone done);
  void armRequestTimer();
  void finishRequests(std::vector<LabeledRequests::Done>& done);

  // --- Routing and the registry (strand).
  void handleInTargets(std::string_view nick, Event& event);
  void handleInTarget(const TargetPtr& target, Event& event);
  bool handleInChannel(std::string_view name, Event& event);
  const std::string& targetID(const irc::Target* target) const;
  std::pair<std::string, Error> addTargetOnStrand(TargetPtr target, std::string tid = {});
  std::pair<std::string, Error> removeTargetOnStrand(const TargetPtr& target);

  std::uint64_t random63();

  // --- The protocol's sink (session.cpp).
  void QueueLine(std::string line, std::function<void()> sent) override;
  void EmitEvent(Event event) override;
  void Redial(std::string address, bool tls, std::function<void()> done) override;
  void SendNow(std::string_view line) override;
  void Quit(std::string line) override;
  void Arm(Deadline which, std::optional<Clock::time_point> at) override;
  // The router's way into a target (targets.cpp).
  void HandleInTarget(const TargetPtr& target, Event& event) override;

  using Reaction = void (Core::*)(Event&);
  std::string lastReactionName;  // handleEvent's last lookup
  Reaction lastReaction = nullptr;

  std::shared_ptr<Engine> engine;
  Strand strand;
  Hooks hooks;
  std::shared_ptr<Clock> clock;
  bool realClock;
  ContextPtr ctx;
  std::optional<std::stop_callback<std::function<void()>>> onCtxEnd;
  Client* owner = nullptr;  // the facade, valid until ownerGone
  std::atomic<bool> ownerGone{false};
  Client* dyingOwner = nullptr;    // the facade in its destructor, for the wind-down
  Client* activeClient = nullptr;  // the facade the running handlers were given
  std::atomic<int> handling{0};    // handleOne calls under way, for Release
  std::atomic<bool> released{false};

  // Guards the fields below for readers on other threads; the strand writes
  // them under it and reads them without it.
  mutable std::shared_mutex mutex;
  std::shared_ptr<Link> conn;
  std::map<std::string, bool, std::less<>> capEnabled;
  std::map<std::string, std::string, std::less<>> capData;
  std::size_t capDataBytes = 0;  // of the names and values in capData
  std::vector<std::string> capsRequested;
  std::string nick;
  std::string user;
  std::string host;
  bool quit = false;
  bool ready = false;
  Router router;  // its registry and case mapping are written under the lock; its STATUSMSG prefixes are the strand's
  std::set<std::string, std::less<>> limitsTold;  // of the current connection
  IRCv3State v3;

  mutable std::mutex valuesMutex;
  std::map<std::string, std::any, std::less<>> values;

  // Handlers: copied on write, so dispatch takes a new copy only after
  // AddHandler, which may be called from any thread.
  std::mutex handlersMutex;
  std::vector<Handler> handlers;
  std::shared_ptr<const std::vector<Handler>> handlerSnapshot;
  std::atomic<std::uint64_t> handlersVersion{0};
  std::shared_ptr<const std::vector<Handler>> loopHandlers;
  std::uint64_t loopHandlersVersion = ~std::uint64_t{0};

  // The events waiting to be handled, and the strand's state for handling
  // them.
  EventQueue events;
  EventPtr lineEvent;  // the event a line is parsed into when nothing waits
  std::uint64_t lineEventUses = 0;
  bool draining = false;
  bool drainPosted = false;
  std::shared_ptr<Link> pausedRead;  // waits for the queue to drain

  // The send queue and its rate window.
  SendQueue sends;
  std::atomic<std::size_t> backlog{0};  // bytes waiting to be sent, for other threads
  CTCPResponder ctcp;
  std::unique_ptr<Timer> sendTimer;
  Clock::time_point lastSend{};

  std::function<void(std::string_view)> wire;  // see SetWire
  std::unique_ptr<Timer> tickTimer;
  Clock::time_point nextTick{};
  std::shared_ptr<Attempt> attempt;

  Registrar registration;  // of the current connection
  // The capability requests made on one connection.
  struct CapRequests {
    std::weak_ptr<Link> link;     // the connection they went out on
    std::size_t unanswered = 0;   // CAP REQ lines without an ACK or NAK yet
    bool emptySent = false;       // the one "CAP REQ :" after everything was refused
    bool ended = false;           // ... and the CAP END after that one was refused too
    std::size_t listed = 0;       // capabilities read from its CAP LS listings
    std::size_t unrequested = 0;  // names it acknowledged that were never requested
  };
  CapRequests capRequests;
  std::unique_ptr<Timer> registrationTimer;
  KeepAlive keepAlive;
  std::unique_ptr<Timer> pingTimer;  // arms keepAlive's probe deadline
  // Reconnection: where the last Connect went, and whether the connection's
  // end is the client's own (Disconnect, Quit, a QUIT sent, destruction).
  std::string lastAddress;
  bool lastTls = false;
  bool ownEnding = false;
  std::optional<ReconnectBackoff> backoff;
  std::unique_ptr<Timer> reconnectTimer;
  std::unique_ptr<Timer> stableTimer;  // resets the backoff once a connection stayed up
  std::unique_ptr<Timer> quitTimer;
  std::vector<std::function<void(Error)>> quitWaiters;

  // Its account is written under `mutex` (900, 901, a new connection): State reads it.
  Sasl sasl;
  std::unique_ptr<Timer> saslTimer;    // arms sasl's deadline
  std::unique_ptr<StsStore> stsStore;  // the policies' file, when one is configured
  Sts sts;
  // Channel keys by channel name, from the JOINs we send, 324 and MODE +k.
  std::map<std::string, std::string, std::less<>> channelKeys;
  // Channels of the last rejoin that have not seen their own JOIN yet.
  PendingRejoin rejoining;

  // The client's end: `destroyed` once the wind-down began, `finished` once
  // "client.destroy" has been handled.
  std::atomic<bool> destroyed{false};
  std::mutex finishMutex;
  std::condition_variable finishCv;
  bool finished = false;                             // guarded by finishMutex
  std::vector<std::shared_ptr<AsyncOp>> endWaiters;  // AsyncWait's; guarded by finishMutex
};

// The one way the library's internals reach what Client keeps private.
struct ClientAccess {
  static detail::Core& Core(Client& client) { return *client.core; }
  static Client* NewFacade(std::shared_ptr<detail::Core> core) { return new Client(std::move(core)); }
};

template <class F>
void Core::guarded(const Event& event, F&& f) {
  try {
    f();
  } catch (const std::exception& ex) {
    handlerThrew(event, ex.what());
  } catch (...) {
    handlerThrew(event, "unknown exception");
  }
}

template <class F>
void Core::onStrand(F&& fn) {
  if (OnStrand())
    fn();
  else
    asio::post(strand, [self = shared_from_this(), fn = std::forward<F>(fn)]() mutable { fn(); });
}

template <class T, class F>
T Core::waitOnStrand(F&& start) {
  auto result = std::make_shared<std::promise<T>>();
  auto future = result->get_future();
  const bool taken = postTaken([self = shared_from_this(), start = std::forward<F>(start), result]() mutable {
    if constexpr (std::is_void_v<T>)
      start([result] { result->set_value(); });
    else
      start([result](T value) { result->set_value(std::move(value)); });
  });
  if (!taken) {
    // Withdrawn: the caller's answer is that it would have waited.
    if constexpr (std::is_same_v<T, Error>)
      return ErrWouldBlock;
    else if constexpr (std::is_same_v<T, std::pair<std::string, Error>>)
      return {std::string(), ErrWouldBlock};
    else
      return T();
  }
  return future.get();
}

}  // namespace irc::detail
