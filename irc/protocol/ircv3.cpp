// IRCv3 beyond the library's own capabilities: extra capabilities, batches,
// labeled requests, message tags and TAGMSG, message IDs, MONITOR, bot mode,
// setname and the routing of our own messages. Each is inert until its
// capability or option is on, so a client configured with none of them
// behaves as one without this file.
#include <algorithm>
#include <charconv>
#include <future>
#include <mutex>

#include "irc/core.hpp"
#include "irc/events.hpp"
#include "irc/wire/event_access.hpp"
#include "irc/wire/tag_writer.hpp"

namespace irc::detail {

namespace {

bool isMessage(const Event& e) {
  return e.Name() == events::PacketPrivmsg || e.Name() == events::CTCPAction || e.Name() == events::PacketNotice;
}

}  // namespace

// A capability never recorded and one recorded as off both give false.
bool Core::capOn(std::string_view name) const {
  auto it = capEnabled.find(name);
  return it != capEnabled.end() && it->second;
}

// Caches the capabilities that are tested for each event, so that path needs no lookup by name.
// The flags are only as fresh as the last call, which ircv3Handled makes after a CAP event.
void Core::refreshCapFlags() {
  v3.batching = capOn("batch") || capOn("znc.in/batch");
  v3.messageTags = capOn("message-tags");
  v3.setname = capOn("setname");
}

bool Core::extraCapWanted(std::string_view name) const {
  // SASL is turned down here even when config.Caps lists it.
  if (name.empty() || name == "sasl") return false;
  const auto& caps = config.Caps;
  if (std::find(caps.begin(), caps.end(), name) != caps.end()) return true;
  // "labeled-response" answers in batches.
  return name == "batch" && std::find(caps.begin(), caps.end(), "labeled-response") != caps.end();
}

// ---------------------------------------------------------------------------
// The reactions.

bool Core::ircv3Takes(Event& event) {
  // True means the event has been routed or handled here; false leaves it to the caller, even
  // where some state was updated on the way, as for BATCH and the MONITOR numerics.
  const std::string& kind = event.Kind();
  if (kind == "client") {
    if (event.Name() == events::ClientConnect) ircv3Connected();
    if (event.Name() == events::ClientDisconnect) ircv3Disconnected();
    if (event.Name() == events::ClientDestroy) {
      // Nobody is left to answer: every request waiting ends now.
      std::vector<LabeledRequests::Done> done;
      v3.requests.Abort(ErrDestroyed, done);
      finishRequests(done);
    }
    return false;
  }
  if (kind == "hook") {
    if (event.Name() == events::HookReady) ircv3Ready();
    return false;
  }
  if (kind != "packet" && kind != "ctcp" && kind != "ctcp-reply") return false;

  bool replayed = false;
  if (v3.batching) {
    // A line of an open batch says so; a batch that is not open is no batch.
    if (auto tag = event.Tags.find("batch"); tag != event.Tags.end() && v3.batches.Open() > 0) {
      if (const OpenBatch* b = v3.batches.Find(tag->second)) {
        event.RenderTags.insert_or_assign("batch", b->Type);
        // A batch nested in a replay is history too, whatever its own type, so the parent is asked
        // as well.
        replayed = IsReplayBatch(b->Type) || (!b->Parent.empty() && v3.batches.Replayed(b->Parent));
      }
    }
    if (event.Verb() == "BATCH") {
      std::vector<std::string_view> params(event.Args.begin(), event.Args.end());
      // The trailing text counts as the last parameter. With no other arguments it is added even
      // when empty, so params always has at least one element.
      if (!event.Text.empty() || event.Args.empty()) params.push_back(event.Text);
      auto tag = event.Tags.find("batch");
      const std::string_view parent = tag != event.Tags.end() ? std::string_view(tag->second) : std::string_view();
      Batches::Outcome outcome;
      {
        // OpenBatches reads the batches under this mutex. The scope ends before emitEvent, so
        // nothing that the error event sets off runs with the lock held.
        std::lock_guard lk(v3.batchMutex);
        outcome = v3.batches.Handle(params, parent);
      }
      if (outcome == Batches::Outcome::Refused) emitEvent(NewErrorEvent("batch", "irc: too many open batches"));
      return false;
    }
  }
  // History is shown where it belongs and changes nothing.
  if (replayed) {
    // Comes before the live branches below, so a replayed SETNAME or TAGMSG never reaches their
    // handlers.
    routeReplayed(event);
    return true;
  }
  const std::string& name = event.Name();
  if (name == events::PacketTagmsg && v3.messageTags) {
    routeTagmsg(event);
    return true;
  }
  if (name == events::PacketSetname && v3.setname) {
    handleUserEvent(event);
    return true;
  }
  if (name == events::Packet730 || name == events::Packet731 || name == events::Packet734) {
    handleMonitorReply(event);
    return false;
  }
  // The option is tested first: with RouteOwnMessages off, an echoed message is left to the caller
  // like any other.
  if (config.RouteOwnMessages && isMessage(event) && routeOwnMessage(event)) return true;
  return false;
}

void Core::ircv3Handled(Event& event) {
  // Done before the kind check and the msgid test, so the rest of this call already uses the new
  // flags.
  if (event.Name() == events::PacketCap) refreshCapFlags();
  if (event.Kind() != "packet" && event.Kind() != "ctcp" && event.Kind() != "ctcp-reply") return;
  // message-ids: the same message for the same target again (a replay after
  // a reconnect, a bouncer's playback) is marked.
  if (v3.messageTags && !event.Targets().empty()) {
    if (auto id = event.Tags.find("msgid"); id != event.Tags.end() && !id->second.empty()) {
      // The ID is looked up under the first target alone, so targets must be attached before this
      // runs; an event without any is not checked.
      if (v3.msgids.Seen(event.TargetID(event.Targets().front().get()), id->second))
        event.RenderTags.insert_or_assign("duplicate", "true");
    }
  }
  // Requests see the event last, when it already carries its batch and duplicate render tags.
  if (v3.requests.Waiting() > 0) {
    std::vector<LabeledRequests::Done> done;
    if (v3.requests.Handle(event, v3.batches, done)) finishRequests(done);
  }
}

void Core::ircv3Connected() {
  {
    std::lock_guard lk(v3.batchMutex);
    v3.batches.Reset();
  }
  v3.extraCapsListed.clear();
  // Cleared directly: a new connection starts with these off until a CAP event refreshes them.
  v3.batching = v3.messageTags = v3.setname = false;
}

void Core::ircv3Disconnected() {
  {
    std::lock_guard lk(v3.batchMutex);
    v3.batches.Reset();
  }
  std::vector<LabeledRequests::Done> done;
  v3.requests.Abort(ErrNoConnection, done);
  // The callbacks run before the monitor lock is taken, so one that calls Online does not meet a
  // mutex held by this function.
  finishRequests(done);
  if (v3.requestTimer) v3.requestTimer->Cancel();
  std::lock_guard lk(v3.monitorMutex);
  v3.monitor.Disconnected();
}

void Core::ircv3Ready() {
  const auto params = isupport.State();
  // The returned pointer leads into params, the local snapshot of the server's parameters, and is
  // valid only as long as that lives.
  auto param = [&](std::string_view key) -> const std::string* {
    if (!params.Raw) return nullptr;
    auto it = params.Raw->find(key);
    return it != params.Raw->end() ? &it->second : nullptr;
  };
  // bot-mode: "BOT=<mode>", the user mode that marks a bot.
  if (config.Bot)
    if (const std::string* mode = param("BOT"); mode && mode->size() == 1 && !nick.empty())
      sendOnStrand("MODE " + nick + " +" + *mode);
  MonitorSet::Effects fx;
  {
    const std::string* monitor = param("MONITOR");
    std::size_t limit = 0;
    // The limit stays 0 when the value is empty, not a number or too large, so presence is passed
    // to Start separately: "100" gives true and 100, an empty value true and 0, no MONITOR at all
    // false and 0.
    if (monitor) std::from_chars(monitor->data(), monitor->data() + monitor->size(), limit);
    std::lock_guard lk(v3.monitorMutex);
    fx = v3.monitor.Start(monitor != nullptr, limit);
  }
  // Effects are collected under the lock and applied after it, because sending lines and emitting
  // errors must not happen with monitorMutex held.
  applyMonitorEffects(fx);
}

// ---------------------------------------------------------------------------
// Routing.

void Core::routeReplayed(Event& event) {
  // Attached, not handled: a replayed JOIN, QUIT or message is history and
  // must not change a user list, a query's peer or the client's own state.
  auto attach = [&](const TargetPtr& t) {
    if (t) EventAccess::AddTarget(event, t, targetID(t.get()));
  };
  const bool message =
      event.Kind() != "packet" || event.Verb() == "PRIVMSG" || event.Verb() == "NOTICE" || event.Verb() == "TAGMSG";
  // Only messages can be addressed to part of a channel, as in "@#chan", so the prefix is stripped
  // for them alone.
  const std::string_view first = message ? withoutStatusPrefix(event.Arg(0)) : std::string_view(event.Arg(0));
  if (!first.empty() && isupport.IsChannel(first)) {
    // A channel that is not registered gets no target: history does not create one.
    if (const TargetPtr* t = router.Registered().FindChannelFolded(first, router.CaseMapping())) attach(*t);
    return;
  }
  if (message) {
    // With our nick "me", playback of me to bob belongs to the query bob, and so does bob to me. A
    // message from me to me does not count as own and lands in the query me.
    const bool own = event.Nick == nick && first != nick;
    if (own && !config.RouteOwnMessages) return;
    const std::string peer(own ? first : std::string_view(event.Nick));
    if (peer.empty()) return;
    TargetPtr query = Target("query", peer);
    // A replayed NOTICE or TAGMSG joins a query that exists but opens none; attach then ignores
    // the null pointer.
    const bool opens = event.Name() == events::PacketPrivmsg || event.Name() == events::CTCPAction;
    // A MaxQueries of 0 means no limit.
    if (!query && opens && !(config.MaxQueries && router.Registered().Queries() >= config.MaxQueries)) {
      list::User u;
      u.Nick = peer;
      // In our own message the user and host are ours, not the peer's, so they are left blank.
      if (!own) {
        u.User = event.User;
        u.Host = event.Host;
      }
      query = std::make_shared<irc::Query>(std::move(u));
      auto [id, err] = addTargetOnStrand(query);
      if (err) return;
      event.RenderTags["spawned"] = std::move(id);
    }
    attach(query);
    return;
  }
  // QUIT, NICK and the like name no channel: the history's own target does.
  std::lock_guard lk(v3.batchMutex);
  auto tag = event.Tags.find("batch");
  if (tag == event.Tags.end()) return;
  for (const OpenBatch* b : v3.batches.Chain(tag->second)) {
    // The first replay batch in the chain that has parameters decides. The search ends there even
    // if its first parameter is no channel we know.
    if (!IsReplayBatch(b->Type) || b->Params.empty()) continue;
    if (isupport.IsChannel(b->Params[0]))
      if (const TargetPtr* t = router.Registered().FindChannelFolded(b->Params[0], router.CaseMapping())) attach(*t);
    return;
  }
}

void Core::routeTagmsg(Event& event) {
  // Routed like a PRIVMSG to a channel or to a query that exists; a TAGMSG
  // (a typing notice, a reaction) never opens a query.
  const std::string_view recipient = withoutStatusPrefix(event.Arg(0));
  if (!recipient.empty() && isupport.IsChannel(recipient)) {
    // When handleInChannel returns false, control falls through to the status target at the end,
    // as it does for a missing query.
    if (handleInChannel(recipient, event)) return;
  } else if (recipient == nick) {
    if (TargetPtr query = Target("query", event.Nick)) return handleInTarget(query, event);
  } else if (config.RouteOwnMessages && event.Nick == nick) {
    if (TargetPtr query = Target("query", recipient)) return handleInTarget(query, event);
  }
  handleInTarget(status, event);
}

bool Core::routeOwnMessage(Event& event) {
  // echo-message and znc.in/self-message: our own message, or one that
  // another client of the same bouncer user sent, back with us as source.
  if (event.Nick.empty() || event.Nick != nick) return false;
  const std::string_view recipient = withoutStatusPrefix(event.Arg(0));
  // Channel messages and messages to ourselves go back to the caller's ordinary routing; what
  // remains is a private message to someone else, filed under its recipient.
  if (recipient.empty() || recipient == nick || isupport.IsChannel(recipient)) return false;
  TargetPtr query = Target("query", recipient);
  // An own NOTICE opens no query. It goes to the status target, as does a message that would
  // exceed MaxQueries.
  if (!query && event.Name() != events::PacketNotice &&
      !(config.MaxQueries && router.Registered().Queries() >= config.MaxQueries)) {
    list::User peer;
    peer.Nick = std::string(recipient);
    query = std::make_shared<irc::Query>(std::move(peer));
    auto [id, err] = addTargetOnStrand(query);
    // Failing to add the query does not lose the message: the null pointer selects the status
    // target below.
    if (err) {
      query = nullptr;
    } else {
      event.RenderTags["spawned"] = std::move(id);
    }
  }
  handleInTarget(query ? query : TargetPtr(status), event);
  return true;
}

// ---------------------------------------------------------------------------
// MONITOR.

void Core::handleMonitorReply(Event& event) {
  // RPL_MONONLINE "730 <me> :nick!user@host,...", RPL_MONOFFLINE "731 <me>
  // :nick,...", ERR_MONLISTFULL "734 <me> <limit> <targets> :...".
  std::string full;
  {
    std::lock_guard lk(v3.monitorMutex);
    // With no nicks monitored through this client, the numerics change nothing and raise no error.
    if (v3.monitor.Nicks().empty()) return;
    if (event.Name() == events::Packet730) v3.monitor.Online(event.Arg(1));
    if (event.Name() == events::Packet731) v3.monitor.Offline(event.Arg(1));
    if (event.Name() == events::Packet734) full = v3.monitor.ListFull(event.Arg(2));
  }
  // The text was copied out so that the error can be emitted after the lock is released.
  if (!full.empty()) emitEvent(NewErrorEvent("monitor", full));
}

std::vector<std::string> Core::monitorOnStrand(const std::vector<std::string>& nicks) {
  v3.on = true;
  MonitorSet::Effects fx;
  {
    std::lock_guard lk(v3.monitorMutex);
    fx = v3.monitor.Add(nicks);
  }
  applyMonitorEffects(fx);
  return fx.refused;
}

// Callers release monitorMutex first. The lines go out before the error is emitted, and both may
// be present in the same effects.
void Core::applyMonitorEffects(const MonitorSet::Effects& fx) {
  for (const auto& line : fx.lines) sendOnStrand(line);
  if (!fx.error.empty()) emitEvent(NewErrorEvent("monitor", fx.error));
}

std::vector<std::string> Core::Monitor(const std::vector<std::string>& nicks) {
  if (OnStrand()) return monitorOnStrand(nicks);
  // A caller that may not block gets an empty list at once, so there it does not mean that every
  // nick was accepted. The posted task holds a shared pointer, which keeps the Core alive until it
  // has run.
  if (!MayWait()) {
    asio::post(strand, [self = shared_from_this(), nicks] { self->monitorOnStrand(nicks); });
    return {};
  }
  return waitOnStrand<std::vector<std::string>>([this, nicks](auto done) { done(monitorOnStrand(nicks)); });
}

void Core::Unmonitor(const std::vector<std::string>& nicks) {
  // The nicks are captured by copy because the task may run after the caller's vector is gone.
  onStrand([this, nicks] {
    MonitorSet::Effects fx;
    {
      std::lock_guard lk(v3.monitorMutex);
      fx = v3.monitor.Remove(nicks);
    }
    applyMonitorEffects(fx);
  });
}

// Needs no trip to the strand: the lock alone guards the set, so this does not wait for queued
// work.
std::vector<std::string> Core::Online() const {
  std::lock_guard lk(v3.monitorMutex);
  return v3.monitor.OnlineNicks();
}

// ---------------------------------------------------------------------------
// Batches, tags and requests for callers.

std::vector<Client::Batch> Core::OpenBatches(std::string_view ref) const {
  std::vector<Client::Batch> out;
  std::lock_guard lk(v3.batchMutex);
  // Chain yields pointers into the live batches, so their contents are copied before the lock is
  // released.
  for (const OpenBatch* b : v3.batches.Chain(ref)) out.push_back({b->Ref, b->Type, b->Params});
  return out;
}

Error Core::SendTagged(const TagMap& tags, std::string_view line) {
  // Stays empty when the server announces no CLIENTTAGDENY.
  std::string deny;
  if (const auto params = isupport.State(); params.Raw)
    if (auto it = params.Raw->find("CLIENTTAGDENY"); it != params.Raw->end()) deny = it->second;
  std::string out;
  // An error from the tags stops here, before any part of the line is sent.
  if (Error err = WriteTags(tags, ClientTagDeny(deny), out)) return err;
  out.append(line);
  return Send(out);
}

void Core::Request(std::string line, IRCv3State::RequestDone done) {
  onStrand([this, line = std::move(line), done = std::move(done)]() mutable {
    requestOnStrand(std::move(line), std::move(done));
  });
}

void Core::requestOnStrand(std::string line, IRCv3State::RequestDone done) {
  // Each refusal reports through done straight away, before a label or an ID is used up.
  if (destroyed.load()) return done(ErrDestroyed, {});
  if (!wire && (!conn || conn->closed)) return done(ErrNoConnection, {});
  if (!capOn("labeled-response")) return done(ErrCapNotEnabled, {});
  const std::uint64_t id = ++v3.lastRequest;
  const std::string label = v3.requests.Start(id, clock->Now() + hooks.requestTimeout);
  // The request and its callback are both registered before the line is sent, under the same ID,
  // so whatever ends the request can find the callback.
  v3.waiting.emplace(id, std::move(done));
  if (Error err = sendOnStrand(WithLabel(line, label))) {
    v3.requests.Forget(id);
    auto cb = std::move(v3.waiting[id]);
    v3.waiting.erase(id);
    return cb(err, {});
  }
  armRequestTimer();
}

// One timer serves all requests and is set to the earliest deadline. With deadlines at 10 s and 12
// s it fires at 10, ends the first request and is set again for 12. An answer does not reset it:
// if it then fires with nothing expired, it just moves on to the next deadline.
void Core::armRequestTimer() {
  if (!v3.requestTimer) v3.requestTimer = std::make_unique<Timer>(*this);
  const auto next = v3.requests.NextDeadline();
  if (!next) return v3.requestTimer->Cancel();
  v3.requestTimer->At(*next, [this] {
    std::vector<LabeledRequests::Done> done;
    v3.requests.Expire(clock->Now(), done);
    finishRequests(done);
    armRequestTimer();
  });
}

void Core::finishRequests(std::vector<LabeledRequests::Done>& done) {
  for (auto& d : done) {
    auto it = v3.waiting.find(d.ID);
    // An ID without a callback has already been finished, so it is skipped.
    if (it == v3.waiting.end()) continue;
    auto cb = std::move(it->second);
    // Erased before the call, so the callback cannot run twice and may itself start a request,
    // which adds to this map.
    v3.waiting.erase(it);
    std::vector<Event> events;
    events.reserve(d.Events.size());
    // The events are moved out, leaving done with emptied ones; that is why it is cleared at the
    // end.
    for (auto& e : d.Events) events.push_back(std::move(*e));
    cb(std::move(d.Err), std::move(events));
  }
  done.clear();
}

}  // namespace irc::detail
