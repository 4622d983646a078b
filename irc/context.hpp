#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace irc {

namespace detail {
struct ContextAccess;
}  // namespace detail

class Context;
// How scopes are held: a child holds its parent, so a scope lives as long as
// any descendant.
using ContextPtr = std::shared_ptr<Context>;

// A cancellation scope. Scopes form a tree: ending one ends all of its
// descendants. Anyone may wait for a scope to end. Built on std::stop_source,
// so threads can pass StopToken() to stop-aware waits.
//
// A child is cheap: it holds its parent and a flag, and joins the parent's
// list of children only once somebody waits on it or asks for its stop token.
// Until then Done() looks up the chain of parents instead. Event scopes are
// made per event and rarely waited on, so most never touch a lock.
class Context : public std::enable_shared_from_this<Context> {
 public:
  // A root scope that ends only when Cancel is called on it.
  static ContextPtr Background();
  // A new child of parent; already ended when the parent has ended.
  static ContextPtr WithCancel(const ContextPtr& parent);

  // Ends this scope and every descendant. Idempotent.
  void Cancel();
  // Whether this scope or an ancestor has ended; never blocks.
  bool Done() const;
  // Blocks until the scope has ended.
  void Wait() const;
  // Blocks until the scope has ended or the timeout passed; true when ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // A token that is stopped once the scope ends (at once when it has), for
  // std::condition_variable_any and other stop-aware waits.
  std::stop_token StopToken() const;

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

 private:
  friend struct detail::ContextAccess;
  // Makes an ended scope that nobody else holds new again, under the same
  // parent, so that the event loop can reuse it for another event.
  void reopen();
  // Links this scope into its ancestors' lists so that their end reaches it.
  void attach() const;
  // Wakes waiters and stops the stop source; this scope or an ancestor ended.
  void propagate();

  ContextPtr parent;
  std::atomic<bool> done{false};
  mutable std::atomic<bool> attached{false};
  mutable std::mutex mutex;  // guards everything below
  mutable std::condition_variable cv;
  mutable std::optional<std::stop_source> source;
  std::vector<Context*> children;  // attached children; each removes itself when destroyed
};

}  // namespace irc
