#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/printf.h>

#include "irc/channel.hpp"
#include "irc/clock.hpp"
#include "irc/config.hpp"
#include "irc/context.hpp"
#include "irc/error.hpp"
#include "irc/event.hpp"
#include "irc/fifo.hpp"
#include "irc/isupport/isupport.hpp"
#include "irc/query.hpp"
#include "irc/state.hpp"
#include "irc/status.hpp"
#include "irc/target.hpp"

namespace irc {

class Client;
class Connection;

// A function called with every event the client handles, on the event loop.
using Handler = std::function<void(Event& event, Client& client)>;

// Seams for tests and for embedders with special needs; the defaults are what
// a client needs on a real network.
struct Hooks {
  std::shared_ptr<Clock> clock;                   // null: Clock::Real()
  std::function<std::uint64_t()> random;          // non-negative 63-bit draws; null: process-wide PRNG
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds tickInterval = std::chrono::seconds(30);
  std::size_t maxLineLength = 64 * 1024;          // longer received lines are dropped
  std::size_t maxPendingEvents = 10000;           // the reader pauses while more wait
};

// One client talking to one IRC server over at most one connection at a time.
// Made with New; shared between the caller and the client's own threads.
class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Identity and state. Each takes the client's lock shared.
  const std::string& ID() const { return id; }
  std::string Nick() const;
  std::string User() const;
  std::string Host() const;
  bool CapEnabled(std::string_view name) const;
  std::string CapData(std::string_view name) const;
  bool Ready() const;
  bool Connected() const;
  isupport::ISupport& ISupport() { return isupport; }
  std::shared_ptr<irc::Status> Status() const { return status; }
  void SetValue(std::string key, std::any value);
  // Bytes the server's relay of a PRIVMSG from this client to the target adds
  // around the text; 200 while the client's user or host is unknown.
  int PrivmsgOverhead(std::string_view targetName, bool action) const;
  ClientState State() const;

  // The connection. Connect drops an existing connection first.
  Error Connect(std::string_view address, bool tls);
  Error Disconnect();
  // Writes one line now, adding CR LF. Refuses a line that holds CR, LF or NUL
  // (other than its line end) with ErrInvalidLine.
  Error Send(std::string_view line);
  template <class... Args>
  Error Sendf(std::string_view format, const Args&... args) {
    return Send(fmt::sprintf(format, args...));
  }
  // Queues a line for the rate-limited send loop; never waits.
  void SendQueued(std::string line);
  template <class... Args>
  void SendQueuedf(std::string_view format, const Args&... args) {
    SendQueued(fmt::sprintf(format, args...));
  }
  // Queues a CTCP request (PRIVMSG) or, with reply, a CTCP reply (NOTICE).
  void SendCTCP(std::string_view verb, std::string_view targetName, bool reply, std::string_view text);
  void Say(std::string_view targetName, std::string_view text);
  void Describe(std::string_view targetName, std::string_view text);

  // Events. Emit waits while the event queue is full; EmitNonBlocking never
  // waits. Both return the event's scope, which ends once it is handled.
  void AddHandler(Handler handler);
  ContextPtr Emit(Event event);
  ContextPtr EmitNonBlocking(Event event);
  // Parses a typed line and emits it addressed to target (the status target
  // when null). Must not be called from the event loop.
  ContextPtr EmitInput(std::string_view line, TargetPtr target);

  // The registry of targets. Lookups compare kind and name exactly.
  TargetPtr Target(std::string_view kind, std::string_view name) const;
  std::shared_ptr<irc::Channel> Channel(std::string_view name) const;
  std::shared_ptr<irc::Query> Query(std::string_view name) const;
  std::pair<std::string, Error> AddTarget(TargetPtr target);
  std::pair<std::string, Error> RemoveTarget(TargetPtr target);

  // Ends the client's scope: the event loop winds down with "client.destroy".
  void Destroy();
  bool Destroyed() const;

 private:
  friend std::shared_ptr<Client> New(ContextPtr ctx, irc::Config config, Hooks hooks);
  Client(ContextPtr parent, irc::Config config, Hooks hooks);
  void start();

  // Event loop and dispatch.
  void handleEventLoop(std::stop_token st);
  void handleOne(const EventPtr& event);
  ContextPtr prepare(Event& event);
  // Handled events are reused: the loop returns those it alone holds, the
  // emitters take them, so the heap is not crossed between threads per event.
  EventPtr takeEvent();
  void takeEvents(std::vector<EventPtr>& into, std::size_t n);
  void recycle(EventPtr&& event);           // event loop only
  void flushRecycled();                     // event loop only
  // Send loop.
  void handleSendLoop(std::stop_token st);
  // The reader of one connection.
  void handleRead(std::shared_ptr<Connection> conn);

  // The client's own reaction to an event: the frame and its table by name.
  void handleEvent(Event& event);

  // Registration.
  void handleConnect(Event& event);
  void handleWelcome(Event& event);
  void handleNickError(Event& event);
  void handleWho(Event& event);
  // Capability negotiation.
  void handleCap(Event& event);
  void handleLanguages();
  // Keep-alive, server parameters, readiness.
  void handleTick(Event& event);
  void handlePing(Event& event);
  void handleISupport(Event& event);
  void handleEndOfMotd(Event& event);
  // Channel membership and target bookkeeping.
  void handleJoin(Event& event);
  void handlePart(Event& event);
  void handleKick(Event& event);
  void handleNick(Event& event);
  void handleChghost(Event& event);
  void handleUserEvent(Event& event);  // QUIT, AWAY, ACCOUNT
  void handleMode(Event& event);
  void handleNames(Event& event);      // 353 and 366
  void handleMessage(Event& event);    // PRIVMSG and CTCP ACTION
  void handleNotice(Event& event);
  void setPrefixedNick(Event& event, const irc::Channel& channel);

  // Routing.
  void handleInTargets(std::string_view nick, Event& event);
  void handleInTarget(const TargetPtr& target, Event& event);
  // Delivers to the channel of that name, with the sender's prefixed nick,
  // under one lock; false when there is no such channel.
  bool handleInChannel(std::string_view name, Event& event);
  const TargetPtr* findChannel(std::string_view name) const;  // lock held
  // Delivers to one target; the caller holds the lock shared.
  void deliver(const TargetPtr& target, Event& event);
  const std::string& targetID(const irc::Target* target) const;  // lock held

  std::uint64_t random63();
  std::string generateID();

  // Fields. `mutex` guards everything below it except what is marked.
  const std::string id;
  const irc::Config config;
  Hooks hooks;
  std::shared_ptr<Clock> clock;
  mutable std::shared_mutex mutex;
  std::shared_ptr<Connection> conn;
  ContextPtr ctx;                        // not guarded
  Fifo<EventPtr> events{64};             // not guarded
  Fifo<std::string> sends{64};           // not guarded
  Clock::time_point lastSend{};
  std::map<std::string, bool, std::less<>> capEnabled;
  std::map<std::string, std::string, std::less<>> capData;  // event loop only, not guarded
  std::vector<std::string> capsRequested;
  std::string nick;
  std::string user;
  std::string host;
  bool quit = false;
  bool ready = false;
  isupport::ISupport isupport;           // has its own lock
  std::map<std::string, std::any, std::less<>> values;
  std::shared_ptr<irc::Status> status;   // not guarded: never replaced
  std::vector<TargetPtr> targets;
  std::unordered_map<const irc::Target*, std::string> targetIds;
  std::vector<Handler> handlers;
  // Core internals. The handler list is copied on write so that dispatch
  // takes one shared_ptr copy per event.
  std::shared_ptr<const std::vector<Handler>> handlerSnapshot;
  std::atomic<std::uint64_t> handlersVersion{0};  // bumped with each new snapshot
  std::shared_ptr<const std::vector<Handler>> loopHandlers;  // event loop only
  std::uint64_t loopHandlersVersion = ~std::uint64_t{0};    // event loop only
  std::stop_token ctxStop;               // not guarded: set once at construction
  std::atomic<std::thread::id> eventLoopId{};  // not guarded
  struct Reader {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex readersMutex;               // guards readers
  std::vector<Reader> readers;
  void reapReaders();                    // joins finished readers; readersMutex held
  std::mutex poolMutex;                   // guards pool
  std::vector<EventPtr> pool;
  std::vector<EventPtr> recycled;        // event loop only: on the way to the pool
  std::jthread eventLoop;                // not guarded
  std::jthread sendLoop;                 // not guarded
};

// Builds a client and starts its event loop and send loop. No connection is
// made. The client ends when ctx ends or Destroy is called.
std::shared_ptr<Client> New(ContextPtr ctx, Config config, Hooks hooks = {});

}  // namespace irc
// API-READY
