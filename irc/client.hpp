#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "irc/channel.hpp"
#include "irc/clock.hpp"
#include "irc/config.hpp"
#include "irc/context.hpp"
#include "irc/engine.hpp"
#include "irc/error.hpp"
#include "irc/event.hpp"
#include "irc/format.hpp"
#include "irc/isupport/isupport.hpp"
#include "irc/query.hpp"
#include "irc/state.hpp"
#include "irc/status.hpp"
#include "irc/target.hpp"

namespace irc {

class Client;

namespace detail {
class Core;
struct ClientAccess;
}  // namespace detail

// A function called with every event the client handles, on the client's
// strand: handlers of one client never run concurrently and see events one
// at a time, in order.
using Handler = std::function<void(Event& event, Client& client)>;

// Seams for tests and for embedders with special needs; the defaults are what
// a client needs on a real network.
struct Hooks {
  std::shared_ptr<Engine> engine;         // null: Engine::Default()
  std::shared_ptr<Clock> clock;           // null: Clock::Real()
  std::function<std::uint64_t()> random;  // non-negative 63-bit draws; null: process-wide PRNG
  // A write that takes longer ends the connection with "error.write"; a
  // reconnection may follow.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(30);
  // The period of "client.tick" events.
  std::chrono::nanoseconds tickInterval = std::chrono::seconds(30);
  // A TLS handshake that takes longer fails with "i/o timeout".
  std::chrono::nanoseconds tlsHandshakeTimeout = std::chrono::seconds(30);
  // Zero leaves the TCP connect to the operating system's timeout.
  std::chrono::nanoseconds connectTimeout{0};
  std::size_t maxLineLength = 64 * 1024;  // longer received lines are dropped
  std::size_t maxPendingEvents = 256;     // reading pauses while more wait
  // At most this many bytes wait to be sent (Client::SendBacklog); a line of
  // Send or SendQueued beyond it is refused with ErrSendQueueFull.
  std::size_t maxSendBacklog = 64 * 1024 * 1024;
  // How long Quit waits for the server to close the connection.
  std::chrono::nanoseconds quitTimeout = std::chrono::seconds(2);
};

// One client talking to one IRC server over at most one connection at a time.
// Made with New.
//
// Threading: every call is safe from any thread and from inside a handler.
// The calls that wait (Connect, Send, Emit, EmitInput, Wait, and the
// destructor) do not wait when called on a thread of the client's engine,
// where waiting could stall every client on it; each says what it does there.
// The accessors return copies of what the client has learnt so far, taken at
// the call; handlers see them current for the event they handle.
class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The client's ID, made by New; never changes.
  const std::string& ID() const;
  // The current nick: the configured one until the server confirms or
  // changes it.
  std::string Nick() const;
  // The user name others see (from WHO or CHGHOST); empty until known.
  std::string User() const;
  // The host others see (from WHO, CHGHOST or 396); empty until known.
  std::string Host() const;
  // Whether the server acknowledged the capability on this connection.
  bool CapEnabled(std::string_view name) const;
  // The value the server listed with the capability ("PLAIN,EXTERNAL" for
  // "sasl=PLAIN,EXTERNAL"); empty when it listed none.
  std::string CapData(std::string_view name) const;
  // True from "hook.ready" until the connection ends.
  bool Ready() const;
  // Whether a connection is stored: from "client.connect" until the
  // connection's end is handled.
  bool Connected() const;
  // The server's ISUPPORT parameters; the store has its own lock, is safe
  // from any thread and lives as long as the client.
  isupport::ISupport& ISupport();
  // The status target, which every client has from New on.
  std::shared_ptr<irc::Status> Status() const;
  // Stores value under key, replacing an earlier one, for the embedder's own
  // use; the library never reads it.
  void SetValue(std::string key, std::any value);
  // Bytes the server's relay of a PRIVMSG from this client to the target adds
  // around the text; 200 while the client's user or host is unknown.
  int PrivmsgOverhead(std::string_view targetName, bool action) const;
  // A self-contained snapshot of the client and every target, taken
  // consistently; keep it as long as you like.
  ClientState State() const;

  // Connects to "host:port" ("[v6]:port"), dropping an existing connection
  // first (its "error.read" and "client.disconnect" come before the new
  // "client.connecting"). Waits for the connection and returns a dial error;
  // on an engine thread returns at once, and a dial error comes as an
  // "error.dial" event. ErrDestroyed once the client has ended.
  Error Connect(std::string_view address, bool tls);
  // Closes the connection (or ends a connection being made); the reader then
  // reports "error.read" ("Read failed: EOF") and "client.disconnect".
  Error Disconnect();
  // Writes one line now, adding CR LF. Refuses a line that holds CR, LF or NUL
  // (other than its line end) with ErrInvalidLine, one longer than 65,536
  // bytes with ErrLineTooLong, one beyond Hooks::maxSendBacklog with
  // ErrSendQueueFull. Waits for the write and returns its error; on
  // an engine thread returns once the line is queued for writing, and a
  // failed write comes as an "error.write" event.
  Error Send(std::string_view line);
  // Send of Sprintf(format, args...).
  template <class... Args>
  Error Sendf(std::string_view format, const Args&... args) {
    return Send(Sprintf(format, args...));
  }
  // Leaves: sends "QUIT :reason" ahead of everything queued, waits until the
  // server closes the connection (at most Hooks::quitTimeout), then closes it;
  // no reconnection follows. On an engine thread returns at once.
  // ErrNoConnection when not connected.
  Error Quit(std::string_view reason);
  // Queues a line for the rate-limited send queue; never waits. A line the
  // queue cannot take (see Hooks::maxSendBacklog) comes back as an
  // "error.send" event.
  void SendQueued(std::string line);
  // The bytes waiting to be sent, line ends included: the lines of the send
  // queue and those of the connection not yet written.
  std::size_t SendBacklog() const;
  // SendQueued of Sprintf(format, args...).
  template <class... Args>
  void SendQueuedf(std::string_view format, const Args&... args) {
    SendQueued(Sprintf(format, args...));
  }
  // Queues a CTCP request (PRIVMSG) or, with reply, a CTCP reply (NOTICE).
  void SendCTCP(std::string_view verb, std::string_view targetName, bool reply, std::string_view text);
  // Queues "PRIVMSG targetName :text" as is: text must hold no line break
  // and fit one line (handlers::Input cuts long texts).
  void Say(std::string_view targetName, std::string_view text);
  // Queues text as a CTCP ACTION (/me) to targetName.
  void Describe(std::string_view targetName, std::string_view text);

  // Adds a handler after the others; it sees every event whose handling
  // begins after the call. Handlers cannot be removed.
  void AddHandler(Handler handler);
  // Queues an event for the handlers, behind the events already waiting.
  // Waits while 64 events are queued; on an engine thread it does not wait,
  // like EmitNonBlocking. Returns the event's scope, which ends once the
  // event is handled. Once the client has ended the event is dropped.
  ContextPtr Emit(Event event);
  // Emit without ever waiting, whatever the queue holds.
  ContextPtr EmitNonBlocking(Event event);
  // Parses a typed line and emits it (as Emit) addressed to target (the
  // status target when null).
  ContextPtr EmitInput(std::string_view line, TargetPtr target);

  // The registered target of exactly that kind and name, or null.
  TargetPtr Target(std::string_view kind, std::string_view name) const;
  // The channel target of exactly that name, or null.
  std::shared_ptr<irc::Channel> Channel(std::string_view name) const;
  // The query with exactly that peer nick, or null.
  std::shared_ptr<irc::Query> Query(std::string_view name) const;
  // The channel whose name equals name under the server's CASEMAPPING
  // (rfc1459 when it names none): servers may spell a channel in another
  // letter case than it was joined with. An exact match comes first.
  std::shared_ptr<irc::Channel> ChannelCaseMapped(std::string_view name) const;
  // Registers a target of the caller's and returns its new ID, or
  // ErrTargetAlreadyAdded, or ErrTargetConflict when a target of that kind
  // and name exists. On an engine thread outside the client's handlers the
  // answer comes from the registry as it is now and the target is added
  // just after.
  std::pair<std::string, Error> AddTarget(TargetPtr target);
  // Unregisters a target and returns the ID it had, or ErrTargetIsStatus, or
  // ErrTargetNotFound. A channel the client has not left gets a queued PART.
  std::pair<std::string, Error> RemoveTarget(TargetPtr target);

  // Ends the client's scope: the client winds down with "client.destroy".
  void Destroy();
  // Whether the client's scope has ended (Destroy, the scope given to New,
  // or the last reference dropped); the wind-down may still be running.
  bool Destroyed() const;
  // Blocks until the client has ended (its scope ended and "client.destroy"
  // was handled). On an engine thread returns ErrWouldBlock at once.
  Error Wait();

 private:
  friend struct detail::ClientAccess;
  friend std::shared_ptr<Client> New(std::shared_ptr<Engine> engine, ContextPtr ctx, Config config, Hooks hooks);
  explicit Client(std::shared_ptr<detail::Core> core);

  std::shared_ptr<detail::Core> core;
};

// Builds a client on the engine (Engine::Default() when null). No connection
// is made. The client ends when ctx ends, Destroy is called, or the last
// reference to it is dropped.
std::shared_ptr<Client> New(std::shared_ptr<Engine> engine, ContextPtr ctx, Config config, Hooks hooks = {});
// The same on hooks.engine.
std::shared_ptr<Client> New(ContextPtr ctx, Config config, Hooks hooks = {});

}  // namespace irc
