#pragma once

#include <any>
#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "irc/asio_settings.hpp"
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
#include "irc/wire_log.hpp"

namespace irc {

class Client;

namespace detail {
class AsyncOp;
class Core;
struct ClientAccess;
}  // namespace detail

// A function called with every event the client handles, on the client's
// strand: handlers of one client never run concurrently and see events one
// at a time, in order. An exception that escapes a handler (or a target's
// Handle) is caught: the next handler still runs, and the client emits
// "error.handler" after the event, its Text the exception's what() ("unknown
// exception" for one that is no std::exception). A throw while handling
// "error.handler" itself is not reported again.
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
  // Zero leaves the TCP connect to the operating system's timeout. It covers
  // the resolution, every address tried and a proxy's answer.
  std::chrono::nanoseconds connectTimeout{0};
  // Resolves a host name to IP addresses (as text) instead of the system's
  // resolver; an error fails the dial with its message.
  std::function<Error(const std::string& host, std::vector<std::string>& addresses)> resolve;
  std::size_t maxLineLength = 64 * 1024;  // longer received lines are dropped
  std::size_t maxPendingEvents = 256;     // reading pauses while more wait
  // At most this many bytes wait to be sent (Client::SendBacklog); a line of
  // Send or SendQueued beyond it is refused with ErrSendQueueFull.
  std::size_t maxSendBacklog = 64 * 1024 * 1024;
  // How long Quit waits for the server to close the connection.
  std::chrono::nanoseconds quitTimeout = std::chrono::seconds(2);
  // How long Request waits for its answer before ErrRequestTimeout.
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(30);
  // Sees every line read and written, as on the wire without its line end,
  // with its secrets masked (MaskSecrets), on the client's strand; null: none.
  WireLog wireLog;
};

// Where a client is, read at once: Connected, Ready and Destroyed read one
// by one may disagree.
enum class ClientPhase {
  Disconnected,  // no connection is stored (one may be being made)
  Connected,     // connected, not ready yet
  Ready,         // from "hook.ready" until the connection ends
  Destroyed,     // the client's scope has ended; the wind-down may still run
};

// AddTarget's and RemoveTarget's answer with named fields.
struct TargetResult {
  TargetResult() = default;
  // From the pair AddTarget and RemoveTarget answer.
  TargetResult(std::pair<std::string, Error> p) : ID(std::move(p.first)), Err(std::move(p.second)) {}
  std::string ID;                                  // the target's ID; empty on an error
  Error Err;                                       // the failure; none on success
  explicit operator bool() const { return !Err; }  // true on success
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
  // Ends the client and, where the caller may wait, waits for its wind-down
  // (not on a wrapped executor that does not take it up within a second).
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
  // The value stored under key; empty when none is.
  std::any Value(std::string_view key) const;
  // A copy of the value stored under key when it is a T; nullopt when none
  // is, or one of another type.
  template <class T>
  std::optional<T> Value(std::string_view key) const {
    std::any v = Value(key);
    if (const T* p = std::any_cast<T>(&v)) return *p;
    return std::nullopt;
  }
  // Connected, Ready and Destroyed read together.
  ClientPhase Phase() const;
  // Bytes the server's relay of a PRIVMSG from this client to the target adds
  // around the text; 200 while the client's user or host is unknown.
  int PrivmsgOverhead(std::string_view targetName, bool action) const;
  // A self-contained snapshot of the client and every target, taken
  // consistently; keep it as long as you like.
  ClientState State() const;

  // Connects to "host:port" ("[v6]:port"), dropping an existing connection
  // first (its "error.read" and "client.disconnect" come before the new
  // "client.connecting"). A configuration that Config::Validate refuses is
  // refused at once, with nothing sent. Waits for the connection and returns a dial error;
  // on an engine thread returns at once, and a dial error comes as an
  // "error.dial" event. ErrDestroyed once the client has ended.
  // On a wrapped executor (irc/asio_engine.hpp) that does not take up the
  // call within a second (not running yet, or blocked by this very thread),
  // the call is withdrawn, nothing of it runs later, and it returns
  // ErrWouldBlock; the other calls that wait do the same.
  Error Connect(std::string_view address, bool tls);
  // Closes the connection (or ends a connection being made); the reader then
  // reports "error.read" ("Read failed: EOF") and "client.disconnect".
  Error Disconnect();
  // Writes one line now, adding CR LF. Refuses a line that holds CR, LF or NUL
  // (other than its line end) with ErrInvalidLine, one longer than 65,536
  // bytes with ErrLineTooLong, one beyond Hooks::maxSendBacklog with
  // ErrSendQueueFull. Waits for the write and returns its error; on
  // an engine thread returns once the line is queued for writing, and a
  // failed write comes as an "error.write" event. On a wrapped executor that
  // does not take the line within a second: ErrWouldBlock, nothing sent.
  Error Send(std::string_view line);
  // Send of Sprintf(format, args...).
  template <class... Args>
  Error Sendf(std::string_view format, const Args&... args) {
    return Send(Sprintf(format, args...));
  }
  // Leaves: sends "QUIT :reason" ahead of everything queued, waits until the
  // server closes the connection (at most Hooks::quitTimeout), then closes it;
  // no reconnection follows. On an engine thread returns at once.
  // ErrNoConnection when not connected. On a wrapped executor that does not
  // take it up within a second: ErrWouldBlock, nothing sent.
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

  // What a bot writes first. Each queues its lines for the rate-limited send
  // queue and never waits; each refuses a text (or name) holding CR, LF or
  // NUL with ErrInvalidLine, sending nothing.
  //
  // Queues "PRIVMSG target :text", cut into as many lines as the server's
  // relay of them needs, at spaces, as /msg does (ircutil::CutForTarget).
  // ErrTargetTooLong when the target's name leaves no room for text.
  Error Message(std::string_view target, std::string_view text);
  // Message as NOTICE.
  Error Notice(std::string_view target, std::string_view text);
  // Message to where the event came from: its channel, else the nick of its
  // query (a private message's sender). ErrNoReplyTarget for an event of
  // neither.
  Error Reply(const Event& event, std::string_view text);
  // Queues "JOIN channel" or, with a key, "JOIN channel key"; the key is
  // kept for a rejoin. ErrInvalidLine also for a space in either.
  Error Join(std::string_view channel, std::string_view key = {});
  // Queues "PART channel" or, with a reason, "PART channel :reason".
  // ErrInvalidLine also for a space in the channel.
  Error Part(std::string_view channel, std::string_view reason = {});

  // Asynchronous forms of the calls that wait, on Asio's completion tokens:
  // the same work, its result given to the token's handler as
  // void(irc::Error), on its associated executor or else the engine's. They
  // never wait, on any thread; `co_await` yields the error and never throws.
  // irc/async.hpp defines them (and needs the Asio headers): include it to
  // call them.
  //
  // Connect's. A cancellation stops a dial still under way (ErrCanceled).
  template <class CompletionToken>
  auto AsyncConnect(std::string_view address, bool tls, CompletionToken&& token);
  // Quit's: completes once the server has closed the connection. Its QUIT
  // is out at once, so a cancellation changes nothing (as for AsyncSend).
  template <class CompletionToken>
  auto AsyncQuit(std::string_view reason, CompletionToken&& token);
  // Wait's: completes once the client has ended. A cancellation stops the
  // waiting (ErrCanceled); the client goes on.
  template <class CompletionToken>
  auto AsyncWait(CompletionToken&& token);
  // Send's: completes once the line is written, or refused.
  template <class CompletionToken>
  auto AsyncSend(std::string_view line, CompletionToken&& token);

  // Adds a handler after the others; it sees every event whose handling
  // begins after the call. Handlers cannot be removed.
  void AddHandler(Handler handler);
  // Queues an event for the handlers, behind the events already waiting.
  // Waits while 64 events are queued; on an engine thread it does not wait,
  // like EmitNonBlocking. Returns the event's scope, which ends once the
  // event is handled. Once the client has ended the event is dropped.
  ContextPtr Emit(Event event);
  // On a wrapped executor that does not take up its work within a second,
  // it queues the event without waiting longer.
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
  // AddTarget and RemoveTarget with named fields: `if (auto r =
  // client->Register(t)) use(r.ID); else report(r.Err);`. On a wrapped
  // executor that does not take them up within a second: ErrWouldBlock.
  TargetResult Register(TargetPtr target);
  // RemoveTarget with named fields, as Register is AddTarget.
  TargetResult Unregister(TargetPtr target);

  // --- IRCv3 beyond the library's own capabilities (see Config::Caps).

  // labeled-response: sends line with a fresh "label" tag and completes, in
  // Asio's completion-token style (a callable, asio::use_awaitable,
  // asio::use_future, ...), with void(irc::Error, std::vector<irc::Event>):
  // every event of the answer (the one labeled line, the lines of its
  // "labeled-response" batch, none for an ACK), each with RenderTags "label".
  // Errors: ErrCapNotEnabled at once without the capability, ErrNoConnection
  // when the connection ends first, ErrRequestTimeout after
  // Hooks::requestTimeout, "FAIL <command> <code>: <description>" when the
  // answer holds a FAIL (the events still come). A callable without an
  // associated executor runs on the client's engine.
  template <class CompletionToken>
  auto Request(std::string_view line, CompletionToken&& token);

  // message-tags: writes line with tags in front, escaped; client-only ("+")
  // tags that the server's CLIENTTAGDENY denies are left out. ErrTagsTooLong
  // for more than 4,094 bytes of tags (never cut), ErrInvalidTag for a key
  // message-tags does not allow, else as Send.
  Error SendTagged(const TagMap& tags, std::string_view line);
  // "@+typing=<state> TAGMSG <target>": state "active", "paused" or "done".
  Error SendTyping(std::string_view targetName, std::string_view state);
  // A PRIVMSG with "+draft/reply" naming the message it answers.
  Error SendReply(std::string_view targetName, std::string_view msgid, std::string_view text);

  // One open batch: "BATCH +<Ref> <Type> <Params...>".
  struct Batch {
    std::string Ref;                  // the reference its lines carry in their "batch" tag
    std::string Type;                 // "netsplit", "chathistory", "labeled-response", ...
    std::vector<std::string> Params;  // the parameters after the type
  };
  // The open batch of that ref (an event's Tags "batch") and its open parents,
  // innermost first; empty when none is open by that ref.
  std::vector<Batch> Batches(std::string_view ref) const;

  // MONITOR: watches nicks, sent once the server's ISUPPORT is known and again
  // on every connection. Answers the nicks refused because MONITOR=N is full
  // (they are not sent); on an engine thread outside the client's handlers
  // refusals come as an "error.monitor" event instead.
  std::vector<std::string> Monitor(const std::vector<std::string>& nicks);
  // Stops watching nicks.
  void Unmonitor(const std::vector<std::string>& nicks);
  // The watched nicks the server last said were online.
  std::vector<std::string> Online() const;

  // Ends the client's scope: the client winds down with "client.destroy".
  void Destroy();
  // Whether the client's scope has ended (Destroy, the scope given to New,
  // or the last reference dropped); the wind-down may still be running.
  bool Destroyed() const;
  // Blocks until the client has ended (its scope ended and "client.destroy"
  // was handled). On an engine thread returns ErrWouldBlock at once; so it
  // does after a second on a wrapped executor that is not running.
  Error Wait();

 private:
  using RequestDone = std::function<void(Error, std::vector<Event>)>;
  void request(std::string line, RequestDone done);

  friend struct detail::ClientAccess;
  explicit Client(std::shared_ptr<detail::Core> core);

  // The asynchronous calls' entry points; each completes op once.
  const irc::Engine& engine() const;
  void startConnect(std::string address, bool tls, std::shared_ptr<detail::AsyncOp> op);
  void startQuit(std::string reason, std::shared_ptr<detail::AsyncOp> op);
  void startWait(std::shared_ptr<detail::AsyncOp> op);
  void startSend(std::string line, std::shared_ptr<detail::AsyncOp> op);

  std::shared_ptr<detail::Core> core;
};

// Builds a client on the engine (Engine::Default() when null). No connection
// is made. The client ends when ctx ends, Destroy is called, or the last
// reference to it is dropped.
std::shared_ptr<Client> New(std::shared_ptr<Engine> engine, ContextPtr ctx, Config config, Hooks hooks = {});
// The same on hooks.engine.
std::shared_ptr<Client> New(ContextPtr ctx, Config config, Hooks hooks = {});

}  // namespace irc

#include "irc/client_request.hpp"
