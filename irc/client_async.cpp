// The calls beyond the blocking ones: the asynchronous forms, the bounded
// wait for a wrapped executor, the typed reads, the guard around handlers
// and the wire log's hook.
#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "irc/asio_engine.hpp"
#include "irc/core.hpp"
#include "irc/events.hpp"

namespace irc {

namespace detail {

// ---------------------------------------------------------------------------
// One asynchronous call.

AsyncOp::~AsyncOp() = default;

// The first completion wins and later ones are ignored, so several paths may race to finish the
// operation. `deliver` runs after the lock is released, since it may lead back into this object.
void AsyncOp::Complete(Error err) {
  {
    std::lock_guard lk(mutex);
    if (completed) return;
    completed = true;
    stop = nullptr;
  }
  deliver(std::move(err));
}

// Only asks for the stop; the completion comes from the stop function. That function is called
// without the lock because it may call Complete, which takes the same mutex. If none is set yet,
// the flag makes OnCancel run it later.
void AsyncOp::Cancel() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mutex);
    if (completed || cancelled) return;
    cancelled = true;
    fn = std::move(stop);
  }
  if (fn) fn();
}

void AsyncOp::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lk(mutex);
    if (completed) return;
    if (!cancelled) {
      stop = std::move(fn);
      return;
    }
  }
  // Reached only when Cancel came before there was anything to stop.
  fn();
}

// ---------------------------------------------------------------------------
// The core's side.

namespace {

// How long a blocking call waits for a wrapped executor to take up its work.
constexpr auto takeUpBound = std::chrono::seconds(1);

}  // namespace

// True means that the work was taken up, not that it has finished; false means that it will never
// run.
bool Core::postTaken(std::function<void()> fn) {
  // An engine's own pool always runs while the caller may wait.
  if (engine->Threads() != 0) {
    asio::post(strand, std::move(fn));
    return true;
  }
  struct Claim {
    std::mutex mutex;
    std::condition_variable cv;
    enum { Pending, Taken, Withdrawn } state = Pending;
  };
  // Shared, because the posted function may run long after the caller has given up and returned.
  auto claim = std::make_shared<Claim>();
  asio::post(strand, [claim, fn = std::move(fn)]() mutable {
    {
      std::lock_guard lk(claim->mutex);
      if (claim->state == Claim::Withdrawn) return;
      claim->state = Claim::Taken;
    }
    claim->cv.notify_all();
    fn();
  });
  std::unique_lock lk(claim->mutex);
  if (claim->cv.wait_for(lk, takeUpBound, [&] { return claim->state == Claim::Taken; })) return true;
  // The lock is held again after the wait, so the work is either taken or withdrawn, never both.
  claim->state = Claim::Withdrawn;
  return false;
}

void Core::handlerThrew(const Event& event, const char* what) {
  // A handler of the report that throws too would report for ever.
  if (event.Name() == events::ErrorHandler) return;
  emitOnStrand(std::make_shared<Event>(NewErrorEvent("handler", what)));
}

void Core::wireLogged(WireDirection direction, std::string_view line) { hooks.wireLog(direction, MaskSecrets(line)); }

void Core::AsyncConnect(std::string address, bool tls, std::shared_ptr<AsyncOp> op) {
  // Completes directly, without the strand, which may no longer be served.
  if (destroyed.load() || ctx->Done()) return op->Complete(ErrDestroyed);
  onStrand([this, self = shared_from_this(), address = std::move(address), tls, op]() mutable {
    userConnect(std::move(address), tls, [op](Error err) { op->Complete(std::move(err)); });
    // The attempt made for this call, if it did not end at once; a later
    // Connect's attempt is not this call's to stop.
    std::weak_ptr<Attempt> mine = attempt;
    if (mine.expired()) return;
    std::weak_ptr<Core> weak = self;
    // Weak references only: the operation stores this function, so a strong one to the operation
    // would keep it alive through itself.
    op->OnCancel([weak, mine, op = std::weak_ptr<AsyncOp>(op)] {
      auto core = weak.lock();
      if (!core) return;
      // `attempt` is compared and cancelled on the strand, while a cancellation may come from
      // another thread.
      asio::post(core->strand, [core, mine, op] {
        auto a = mine.lock();
        if (!a || a != core->attempt) return;
        // Completing first makes ErrCanceled the result; an error that the cancelled attempt then
        // reports is ignored.
        if (auto o = op.lock()) o->Complete(ErrCanceled);
        core->cancelAttempt();
      });
    });
  });
}

void Core::AsyncQuit(std::string reason, std::shared_ptr<AsyncOp> op) {
  std::string line = "QUIT :" + reason;
  // The length 3 is needed to include the NUL, where a plain literal would end. A line break in
  // the reason would start a second command.
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return op->Complete(ErrInvalidLine);
  onStrand([this, self = shared_from_this(), line = std::move(line), op] {
    quitOnStrand(line, [op](Error err) { op->Complete(std::move(err)); });
  });
}

void Core::AsyncWait(std::shared_ptr<AsyncOp> op) {
  bool ended;
  {
    // Checking and queueing under one lock keeps the client from ending in between, which would
    // leave the waiter uncompleted.
    std::lock_guard lk(finishMutex);
    ended = finished;
    if (!ended) endWaiters.push_back(op);
  }
  if (ended) return op->Complete({});
  op->OnCancel([weak = weak_from_this(), mine = std::weak_ptr<AsyncOp>(op)] {
    auto core = weak.lock();
    auto o = mine.lock();
    if (!core || !o) return;
    {
      std::lock_guard lk(core->finishMutex);
      auto& w = core->endWaiters;
      const auto it = std::find(w.begin(), w.end(), o);
      if (it == w.end()) return;  // the client has ended: that completion stands
      w.erase(it);
    }
    o->Complete(ErrCanceled);
  });
}

void Core::AsyncSend(std::string line, std::shared_ptr<AsyncOp> op) {
  onStrand([this, self = shared_from_this(), line = std::move(line), op] {
    // A refusal is returned and completed here; otherwise the callback completes the operation
    // later.
    if (Error err = sendBounded(line, [op](Error e) { op->Complete(std::move(e)); })) op->Complete(std::move(err));
  });
}

std::any Core::Value(std::string_view key) const {
  std::lock_guard lk(valuesMutex);
  auto it = values.find(key);
  // Returns a copy made under the lock; an unknown key gives an empty any.
  return it != values.end() ? it->second : std::any();
}

ClientPhase Core::Phase() const {
  if (ctx->Done()) return ClientPhase::Destroyed;
  std::shared_lock lk(mutex, std::defer_lock);
  // Code on the strand reads without the lock; other threads need it.
  if (!OnStrand()) lk.lock();
  // Tested before `conn`, since a ready client is connected too.
  if (ready) return ClientPhase::Ready;
  return conn ? ClientPhase::Connected : ClientPhase::Disconnected;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The facade.

const irc::Engine& Client::engine() const { return core->EngineRef(); }
void Client::startConnect(std::string address, bool tls, std::shared_ptr<detail::AsyncOp> op) {
  core->AsyncConnect(std::move(address), tls, std::move(op));
}
void Client::startQuit(std::string reason, std::shared_ptr<detail::AsyncOp> op) {
  core->AsyncQuit(std::move(reason), std::move(op));
}
void Client::startWait(std::shared_ptr<detail::AsyncOp> op) { core->AsyncWait(std::move(op)); }
void Client::startSend(std::string line, std::shared_ptr<detail::AsyncOp> op) {
  core->AsyncSend(std::move(line), std::move(op));
}

std::any Client::Value(std::string_view key) const { return core->Value(key); }
ClientPhase Client::Phase() const { return core->Phase(); }
// Another name for AddTarget, as Unregister is for RemoveTarget, with the same results.
TargetResult Client::Register(TargetPtr target) { return AddTarget(std::move(target)); }
TargetResult Client::Unregister(TargetPtr target) { return RemoveTarget(std::move(target)); }

}  // namespace irc
