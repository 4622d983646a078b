#include "irc/context.hpp"

#include <algorithm>

namespace irc {

ContextPtr Context::Background() { return std::make_shared<Context>(); }

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  auto c = std::make_shared<Context>();
  c->parent = parent;
  return c;
}

Context::~Context() {
  if (parent && attached.load(std::memory_order_acquire)) {
    std::lock_guard lk(parent->mutex);
    auto& kids = parent->children;
    auto it = std::find(kids.begin(), kids.end(), this);
    if (it != kids.end()) {
      *it = kids.back();
      kids.pop_back();
    }
  }
}

bool Context::Done() const {
  for (const Context* c = this; c; c = c->parent.get())
    if (c->done.load()) return true;
  return false;
}

void Context::attach() const {
  if (attached.load(std::memory_order_acquire) || !parent) return;
  parent->attach();
  std::lock_guard plk(parent->mutex);
  if (attached.load(std::memory_order_relaxed)) return;
  parent->children.push_back(const_cast<Context*>(this));
  attached.store(true);
  // A parent that ended before this point has already walked its children;
  // every waiter re-checks Done() after attaching, so nothing is missed.
}

void Context::reopen() {
  // Nobody has waited on a scope that never attached: nothing to reset.
  if (!attached.load(std::memory_order_acquire)) {
    done.store(false, std::memory_order_release);
    return;
  }
  std::lock_guard lk(mutex);
  // Tokens handed out earlier keep the old, stopped state.
  source.reset();
  done.store(false, std::memory_order_release);
}

void Context::Cancel() {
  if (done.exchange(true)) return;
  // Waiters, stop tokens and children all attach first, so a scope never
  // attached has nobody to tell. Sequentially consistent on both sides: a
  // waiter that attaches concurrently either is seen here or sees done.
  if (parent && !attached.load()) return;
  propagate();
}

void Context::propagate() {
  std::optional<std::stop_source> src;
  {
    std::lock_guard lk(mutex);
    src = source;
    cv.notify_all();
  }
  if (src) src->request_stop();
  std::lock_guard lk(mutex);
  for (Context* kid : children) kid->propagate();
}

void Context::Wait() const {
  attach();
  std::unique_lock lk(mutex);
  cv.wait(lk, [&] { return Done(); });
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  if (Done()) return true;
  attach();
  std::unique_lock lk(mutex);
  return cv.wait_for(lk, timeout, [&] { return Done(); });
}

std::stop_token Context::StopToken() const {
  attach();
  std::stop_source src;
  {
    std::lock_guard lk(mutex);
    if (!source) source.emplace();
    src = *source;
  }
  if (Done()) src.request_stop();
  return src.get_token();
}

}  // namespace irc
