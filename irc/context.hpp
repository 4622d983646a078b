#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace irc {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// A cancellation scope. Scopes form a tree: ending one ends all of its
// descendants. Anyone may wait for a scope to end. Built on std::stop_source,
// so threads can pass StopToken() to stop-aware waits.
class Context : public std::enable_shared_from_this<Context> {
 public:
  // A root scope that ends only when Cancel is called on it.
  static ContextPtr Background();
  // A new child of parent; already ended when the parent has ended.
  static ContextPtr WithCancel(const ContextPtr& parent);

  // Ends this scope and every descendant. Idempotent.
  void Cancel();
  bool Done() const;
  // Blocks until the scope has ended.
  void Wait() const;
  // Blocks until the scope has ended or the timeout passed; true when ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  std::stop_token StopToken() const;

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl;
  friend struct ContextAccess;
};

}  // namespace irc
