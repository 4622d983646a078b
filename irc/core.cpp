// The client core: construction and the end, accessors, the event pipeline
// (queue, dispatch, the tick) and the rate-limited send queue.
#include "irc/core.hpp"

#include <sys/random.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <ctime>
#include <future>
#include <random>
#include <utility>

#include "irc/engine_access.hpp"
#include "irc/ids.hpp"
#include "irc/ircutil/casemap.hpp"
#include "irc/ircutil/ircutil.hpp"

namespace irc::detail {

using namespace std::chrono_literals;

namespace {

// Events handled in one turn on the strand before other work gets its turn.
constexpr std::size_t drainBudget = 128;

}  // namespace

// ---------------------------------------------------------------------------
// Timer.

Timer::Timer(Core& c) : core(c), state(std::make_shared<State>()) {}

Timer::~Timer() { Cancel(); }

void Timer::At(Clock::time_point deadline, std::function<void()> fn) {
  Cancel();
  state->armed = true;
  const std::uint64_t gen = ++state->generation;
  // The timer may be gone, or armed again, by the time the call runs on the
  // strand; its state says so.
  std::weak_ptr<State> weak = state;
  std::weak_ptr<Core> coreWeak = core.weak_from_this();
  auto fire = [weak, coreWeak, gen, fn = std::move(fn)]() {
    auto st = weak.lock();
    if (!st || st->generation != gen) return;
    // The core lives at least as long as what its timer calls.
    auto keepCore = coreWeak.lock();
    if (!keepCore) return;
    st->armed = false;
    fn();
  };
  if (core.OnRealClock()) {
    if (!real) real = std::make_unique<asio::steady_timer>(core.TimerStrand().get_inner_executor());
    real->expires_at(deadline);
    real->async_wait(asio::bind_executor(core.TimerStrand(), [fire = std::move(fire)](std::error_code ec) mutable {
      if (!ec) fire();
    }));
    return;
  }
  // The clock may call from any thread, even at once: the call moves to the strand.
  std::weak_ptr<Core> owner = core.weak_from_this();
  scheduled = core.TimerClock().Schedule(deadline, [owner, fire = std::move(fire)]() mutable {
    if (auto self = owner.lock()) asio::post(self->TimerStrand(), std::move(fire));
  });
}

void Timer::Cancel() {
  if (!state->armed) return;
  state->armed = false;
  ++state->generation;
  if (real) {
    real->cancel();
  } else if (scheduled) {
    core.TimerClock().Unschedule(scheduled);
    scheduled = 0;
  }
}

// ---------------------------------------------------------------------------
// Construction and the end.

Core::Core(std::shared_ptr<Engine> e, ContextPtr parent, irc::Config cfg, Hooks h)
    : id(GenerateID()),
      config(cfg.WithDefaults()),
      engine(e ? std::move(e) : Engine::Default()),
      strand(asio::make_strand(EngineAccess::Executor(*engine))),
      hooks(std::move(h)),
      clock(hooks.clock ? hooks.clock : Clock::Real()),
      realClock(clock == Clock::Real()),
      handlerSnapshot(std::make_shared<const std::vector<Handler>>()),
      sends(
          config.SendRate, [this] { return clock->Now(); },
          [this](Clock::time_point at, std::function<void()> fn) { sendTimer->At(at, std::move(fn)); },
          [this](SendQueue::Line& line) { writeQueued(line); }) {
  status = std::make_shared<irc::Status>();
  addTargetOnStrand(status);
  ctx = Context::WithCancel(parent ? parent : Context::Background());
  openStsStore();
  sasl.Configure(config);
  configureSession();
  v3.on = !config.Caps.empty() || config.RouteOwnMessages || !config.Monitor.empty() || config.Bot;
  if (!config.Monitor.empty()) v3.monitor.Add(config.Monitor);
}

Core::~Core() = default;

void Core::Start(Client* o) {
  owner = o;
  tickTimer = std::make_unique<Timer>(*this);
  sendTimer = std::make_unique<Timer>(*this);
  registrationTimer = std::make_unique<Timer>(*this);
  pingTimer = std::make_unique<Timer>(*this);
  reconnectTimer = std::make_unique<Timer>(*this);
  stableTimer = std::make_unique<Timer>(*this);
  quitTimer = std::make_unique<Timer>(*this);
  saslTimer = std::make_unique<Timer>(*this);
  asio::post(strand, [self = shared_from_this()] {
    self->nextTick = self->clock->Now() + self->hooks.tickInterval;
    self->tickTimer->At(self->nextTick, [s = self.get()] { s->tick(); });
  });
  // Ending the scope (ours or an ancestor's) winds the client down on its strand.
  std::weak_ptr<Core> weak = weak_from_this();
  onCtxEnd.emplace(ctx->StopToken(), std::function<void()>([weak] {
                     if (auto self = weak.lock()) asio::post(self->strand, [self] { self->windDown(); });
                   }));
}

void Core::DeleteFacade(Client* facade) {
  Core& core = ClientAccess::Core(*facade);
  if (!core.OnStrand() && core.engine->InPool() && !EngineAccess::Stopped(*core.engine)) {
    // Dropped in another client's handler, which cannot wait for the
    // wind-down, while a handler of this client may be running on another
    // thread with this facade: the handlers go without it from now on, and it
    // is deleted on the strand, after the running one.
    core.ownerGone.store(true);
    core.Destroy();
    asio::post(core.strand,
               [keep = core.shared_from_this(), gone = std::unique_ptr<Client>(facade)]() mutable { gone.reset(); });
    return;
  }
  // A handler of this client that holds the strand of a wrapped executor past
  // Release's wait still has the facade: it is deleted after that handler.
  if (!core.Release(facade)) {
    asio::post(core.strand,
               [keep = core.shared_from_this(), gone = std::unique_ptr<Client>(facade)]() mutable { gone.reset(); });
    return;
  }
  delete facade;
}

bool Core::Release(Client* dying) {
  if (released.exchange(true)) return true;
  if (OnStrand()) {
    // Dropped from inside one of its own handlers (or deleted here after
    // DeleteFacade): wind down here and now, the facade still whole; the
    // handlers after that one are skipped. A facade the handlers went without
    // already is not given to them again.
    Destroy();
    if (!ownerGone.load()) dyingOwner = dying;
    windDown();
    dyingOwner = nullptr;
    ownerGone.store(true);
    return true;
  }
  // Ended already: nothing is left to wait for (the executor may have
  // stopped once the client ended).
  bool ended;
  {
    std::lock_guard lk(finishMutex);
    ended = finished;
  }
  if (ended) {
    ownerGone.store(true);
    return true;
  }
  // Ahead of the wind-down that ending the scope posts, so that the handlers
  // still see "client.destroy" while this facade waits; once it returns no
  // handler runs. A wrapped executor that does not take it up goes the way
  // below.
  if (MayWait() && postTaken([self = shared_from_this(), dying] {
        self->dyingOwner = dying;
        self->windDown();
        self->dyingOwner = nullptr;
        self->ownerGone.store(true);
      })) {
    Destroy();
    Wait();
    return true;
  }
  // A stopped engine runs no handler any more, nor does a wrapped executor
  // that did not take up the wind-down within a second, unless a handler of
  // this client has held its strand that long: that one keeps the facade.
  // Either handleOne sees ownerGone, and gives its handlers no facade, or
  // this sees it counted (both sequentially consistent).
  ownerGone.store(true);
  Destroy();
  return handling.load() == 0;
}

bool Core::MayWait() const {
  // Nobody would answer on a stopped engine (the default one at exit).
  return !OnStrand() && !engine->InPool() && !EngineAccess::Stopped(*engine);
}

void Core::Destroy() { ctx->Cancel(); }

bool Core::Destroyed() const { return ctx->Done(); }

Error Core::Wait() {
  if (!MayWait()) return ErrWouldBlock;
  // An executor that does not run would never let the client end.
  if (engine->Threads() == 0) {
    if (std::lock_guard lk(finishMutex); finished) return {};
    if (!postTaken([] {})) return ErrWouldBlock;
  }
  std::unique_lock lk(finishMutex);
  finishCv.wait(lk, [&] { return finished; });
  return {};
}

void Core::windDown() {
  if (destroyed.exchange(true)) return;
  tickTimer->Cancel();
  reconnectTimer->Cancel();
  registrationTimer->Cancel();
  pingTimer->Cancel();
  ownEnding = true;
  cancelAttempt();
  disconnectOnStrand();
  // Events still queued are not handled; those emitted from now on are dropped.
  events.Clear();
  Event destroy = NewEvent("client", "destroy");
  prepare(destroy);
  handleOne(destroy);
  std::vector<std::shared_ptr<AsyncOp>> waiters;
  {
    std::lock_guard lk(finishMutex);
    finished = true;
    waiters.swap(endWaiters);
  }
  finishCv.notify_all();
  for (auto& w : waiters) w->Complete({});
}

std::uint64_t Core::random63() {
  if (hooks.random) return hooks.random() & 0x7fff'ffff'ffff'ffffULL;
  return ProcessRandom63();
}

// ---------------------------------------------------------------------------
// Accessors: on the strand without a lock, elsewhere under the shared lock.

namespace {

template <class T, class F>
T readState(const Core& core, std::shared_mutex& mutex, F&& f) {
  if (core.OnStrand()) return f();
  std::shared_lock lk(mutex);
  return f();
}

}  // namespace

std::string Core::Nick() const {
  return readState<std::string>(*this, mutex, [&] { return nick; });
}

std::string Core::User() const {
  return readState<std::string>(*this, mutex, [&] { return user; });
}

std::string Core::Host() const {
  return readState<std::string>(*this, mutex, [&] { return host; });
}

bool Core::CapEnabled(std::string_view name) const {
  return readState<bool>(*this, mutex, [&] {
    auto it = capEnabled.find(name);
    return it != capEnabled.end() && it->second;
  });
}

std::string Core::CapData(std::string_view name) const {
  return readState<std::string>(*this, mutex, [&] {
    auto it = capData.find(name);
    return it != capData.end() ? it->second : std::string();
  });
}

bool Core::Ready() const {
  return readState<bool>(*this, mutex, [&] { return ready; });
}

bool Core::Connected() const {
  return readState<bool>(*this, mutex, [&] { return conn != nullptr; });
}

void Core::SetValue(std::string key, std::any value) {
  std::lock_guard lk(valuesMutex);
  values.insert_or_assign(std::move(key), std::move(value));
}

int Core::PrivmsgOverhead(std::string_view targetName, bool action) const {
  return readState<int>(*this, mutex, [&] {
    if (user.empty() || host.empty()) return 200;
    return ircutil::MessageOverhead(nick, user, host, targetName, action);
  });
}

ClientState Core::State() const {
  return readState<ClientState>(*this, mutex, [&] {
    ClientState s;
    s.ISupport = std::make_shared<isupport::State>(isupport.State());
    s.ID = id;
    s.Nick = nick;
    s.User = user;
    s.Host = host;
    s.Connected = conn != nullptr;
    s.Ready = ready;
    // Shown only when a login is configured, so the snapshot otherwise keeps its form.
    if (saslConfigured()) s.Account = sasl.Account();
    for (const auto& [name, on] : capEnabled)
      if (on) s.Caps.push_back(name);
    for (const auto& t : router.Registered().Targets()) {
      TargetState ts = t->State();
      ts.ID = targetID(t.get());
      s.Targets.push_back(std::move(ts));
    }
    return s;
  });
}

// ---------------------------------------------------------------------------
// The event pipeline.

void Core::AddHandler(Handler handler) {
  std::lock_guard lk(handlersMutex);
  handlers.push_back(std::move(handler));
  handlerSnapshot = std::make_shared<const std::vector<Handler>>(handlers);
  handlersVersion.fetch_add(1, std::memory_order_release);
}

ContextPtr Core::prepare(Event& event) {
  // A reused event keeps its scope, reopened when it was recycled.
  ContextPtr& scope = EventAccess::Scope(event);
  if (!scope) scope = Context::WithCancel(ctx);
  return scope;
}

ContextPtr Core::Emit(Event event, bool wait) {
  EventPtr e = std::make_shared<Event>(std::move(event));
  ContextPtr scope = prepare(*e);
  // Once the client has ended nobody takes events any more: drop them rather
  // than let the caller wait for ever.
  if (destroyed.load() || ctx->Done()) return scope;
  if (OnStrand()) {
    emitOnStrand(std::move(e));
    return scope;
  }
  // A wrapped executor that does not take up a probe within a second is not
  // running: the event is queued beyond the capacity rather than wait for ever.
  if (wait && MayWait() &&
      (engine->Threads() != 0 || events.WaitForSpaceFor(destroyed, std::chrono::seconds(1)) || postTaken([] {})))
    events.WaitForSpace(destroyed);
  if (events.Offer(std::move(e)))
    asio::post(strand, [self = shared_from_this()] {
      self->events.TakeInbox([&](EventPtr taken) { self->emitOnStrand(std::move(taken)); });
    });
  return scope;
}

void Core::emitOnStrand(EventPtr event) {
  if (destroyed.load()) return;
  events.Push(std::move(event));
  scheduleDrain();
}

void Core::scheduleDrain() {
  if (draining || drainPosted) return;
  drainPosted = true;
  asio::post(strand, [self = shared_from_this()] {
    self->drainPosted = false;
    self->drain();
  });
}

void Core::drain() {
  if (draining) return;
  draining = true;
  std::size_t handled = 0;
  while (!events.Empty() && handled < drainBudget && !destroyed.load()) {
    EventPtr e = events.Pop();
    handleOne(*e);
    events.Recycle(std::move(e));
    ++handled;
    events.Released();
  }
  draining = false;
  // Other clients on the engine get their turn before the rest.
  if (!events.Empty()) {
    scheduleDrain();
    return;
  }
  if (pausedRead && events.Pending() <= hooks.maxPendingEvents) {
    auto link = std::move(pausedRead);
    readMore(link);
  }
}

void Core::handleOne(Event& e) {
  // The facade is used only while it is known to live: it is deleted on the
  // strand, or where nothing runs on the strand (see DeleteFacade).
  struct Counted {
    std::atomic<int>& n;
    explicit Counted(std::atomic<int>& c) : n(c) { n.fetch_add(1); }
    ~Counted() { n.fetch_sub(1); }
  } counted(handling);
  Client* const before = activeClient;
  activeClient = ownerGone.load() ? dyingOwner : owner;

  handleEvent(e);
  if (e.Targets().empty()) handleInTarget(status, e);
  if (v3.on) ircv3Handled(e);
  // The snapshot is taken again only after AddHandler has made a new one.
  if (const auto v = handlersVersion.load(std::memory_order_acquire); v != loopHandlersVersion) {
    std::lock_guard lk(handlersMutex);
    loopHandlers = handlerSnapshot;
    loopHandlersVersion = handlersVersion.load(std::memory_order_relaxed);
  }
  if (Client* client = activeClient) {
    auto handlersNow = loopHandlers;
    const bool destroying = std::string_view(e.Name()) == "client.destroy";
    for (const Handler& h : *handlersNow) {
      // A handler may have dropped the last reference; once the client has
      // wound down, only "client.destroy" is dispatched.
      if (client != dyingOwner && ownerGone.load()) break;
      if (destroyed.load() && !destroying) break;
      guarded(e, [&] { h(e, *client); });
    }
  }
  if (std::string_view(e.Kind()) == "input" && !e.PreventedDefault()) {
    std::string line = ircutil::ToUpperSimple(e.Verb());
    line.push_back(' ');
    line.append(e.Text);
    SendQueued(std::move(line));
  }
  if (e.Context()) e.Context()->Cancel();
  activeClient = before;
}

void Core::tick() {
  if (destroyed.load()) return;
  nextTick += hooks.tickInterval;
  // A clock that jumped far ahead gets one tick, not one per missed interval.
  if (const auto now = clock->Now(); nextTick <= now) nextTick = now + hooks.tickInterval;
  tickTimer->At(nextTick, [this] { tick(); });
  Event e = NewEvent("client", "tick");
  prepare(e);
  handleOne(e);
}

ContextPtr Core::EmitInput(std::string_view line, TargetPtr target) {
  Event event = ParseInput(line);
  {
    std::shared_lock lk(mutex, std::defer_lock);
    if (!OnStrand()) lk.lock();
    if (!target) target = status;
    std::string tid = targetID(target.get());
    EventAccess::AddTarget(event, std::move(target), tid);
  }
  return Emit(std::move(event), true);
}

// ---------------------------------------------------------------------------
// The send queue: lines leave no faster than SendRate a one-second window.

void Core::SendQueued(std::string line, std::function<void()> sent) {
  onStrand([this, line = std::move(line), sent = std::move(sent)]() mutable {
    if (!backlogTakes(line)) {
      emitOnStrand(std::make_shared<Event>(NewErrorEvent("send", ErrSendQueueFull.Message())));
      // The line is done with: whoever counts it as queued may stop.
      if (sent) sent();
      return;
    }
    sends.Push(SendQueue::Line{std::move(line), std::move(sent)});
    noteBacklog();
  });
}

void Core::limitReached(std::string_view name, std::string_view what) {
  if (!limitsTold.emplace(name).second) return;
  emitEvent(NewErrorEvent("limit", std::string(name) + ": " + std::string(what)));
}

std::size_t Core::SendBacklog() const { return backlog.load(std::memory_order_relaxed); }

bool Core::backlogTakes(std::string_view line) const {
  const std::size_t waiting = sends.Bytes() + (conn ? conn->out.Bytes() : 0);
  return waiting + line.size() + 2 <= hooks.maxSendBacklog;
}

void Core::noteBacklog() { backlog.store(sends.Bytes() + (conn ? conn->out.Bytes() : 0), std::memory_order_relaxed); }

void Core::writeQueued(SendQueue::Line& line) {
  const Error err = sendOnStrand(line.text);
  noteBacklog();
  // While disconnected, queued lines are dropped without a word.
  if (err && err != ErrNoConnection) emitOnStrand(std::make_shared<Event>(NewErrorEvent("send", err.Message())));
}

}  // namespace irc::detail
