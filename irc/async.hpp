#pragma once

// The client's asynchronous calls (Client::AsyncConnect, AsyncQuit, AsyncWait
// and AsyncSend, declared in irc/client.hpp), on Asio's completion-token
// convention: one call
// serves a callback, asio::use_awaitable, asio::use_future and
// asio::experimental::deferred alike, each completing with void(irc::Error).
//
// The completion runs on the handler's associated executor (the coroutine's
// for use_awaitable), else on the client's engine's executor (the wrapped
// one for an engine of irc/asio_engine.hpp), never inside the call that
// started it. The executor is kept busy (outstanding work) until then, so an
// io_context's run() does not return while a call is pending.
//
// A cancellation slot bound to the handler (asio::bind_cancellation_slot,
// a coroutine's, a parallel group's) is honoured where the operation can
// stop; the call then completes with irc::ErrCanceled.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "irc/asio_engine.hpp"
#include "irc/client.hpp"
#include "irc/error.hpp"

namespace irc {

// The completion signature of the client's asynchronous calls.
using AsyncSignature = void(Error);

namespace detail {

// The library's side of one asynchronous call: it is completed once, and may
// be asked to stop until then. Every member is safe from any thread.
class AsyncOp {
 public:
  virtual ~AsyncOp();
  // Hands the result to the caller's handler; calls after the first do nothing.
  void Complete(Error err);
  // Asks the call to stop; harmless once it has completed.
  void Cancel();
  // Set by the call once it can stop: what stopping it does. Runs at once
  // when a cancellation came first.
  void OnCancel(std::function<void()> stop);

 protected:
  AsyncOp() = default;
  virtual void deliver(Error err) = 0;

 private:
  std::mutex mutex;
  std::function<void()> stop;
  bool cancelled = false;
  bool completed = false;
};

// The call for one handler type: the handler and the executor it completes on.
template <class Handler>
class AsyncOpFor final : public AsyncOp {
 public:
  AsyncOpFor(Handler h, const asio::any_io_executor& fallback)
      : handler(std::move(h)),
        executor(
            asio::prefer(asio::get_associated_executor(handler, fallback), asio::execution::outstanding_work.tracked)),
        slot(asio::get_associated_cancellation_slot(handler)) {}

  // Connects the handler's cancellation slot, if it has one, to Cancel.
  void Bind(const std::shared_ptr<AsyncOp>& self) {
    if (!slot.is_connected()) return;
    slot.assign([weak = std::weak_ptr<AsyncOp>(self)](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto op = weak.lock()) op->Cancel();
    });
  }

 private:
  void deliver(Error err) override {
    asio::post(executor, [h = std::move(handler), slot = slot, err = std::move(err)]() mutable {
      // The slot's handler goes before the completion, as Asio's own operations do.
      if (slot.is_connected()) slot.clear();
      std::move(h)(std::move(err));
    });
  }

  // The handler's executor (a future's runs the completion in place), kept busy.
  using Executor =
      std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler, asio::any_io_executor>>(),
                                         asio::execution::outstanding_work.tracked))>;

  Handler handler;
  Executor executor;
  asio::associated_cancellation_slot_t<Handler> slot;
};

// Starts start(op) for the token's handler: start hands op to one of the
// client's entry points, which completes it.
template <class CompletionToken, class Start>
auto Async(CompletionToken&& token, asio::any_io_executor fallback, Start start) {
  return asio::async_initiate<CompletionToken, AsyncSignature>(
      [](auto handler, asio::any_io_executor executor, Start begin) {
        using H = std::decay_t<decltype(handler)>;
        auto op = std::make_shared<AsyncOpFor<H>>(std::move(handler), executor);
        op->Bind(op);
        std::move(begin)(std::shared_ptr<AsyncOp>(std::move(op)));
      },
      token, std::move(fallback), std::move(start));
}

}  // namespace detail

template <class CompletionToken>
auto Client::AsyncConnect(std::string_view address, bool tls, CompletionToken&& token) {
  return detail::Async(std::forward<CompletionToken>(token), ExecutorOf(engine()),
                       [this, a = std::string(address), tls](std::shared_ptr<detail::AsyncOp> op) {
                         startConnect(std::move(a), tls, std::move(op));
                       });
}

template <class CompletionToken>
auto Client::AsyncQuit(std::string_view reason, CompletionToken&& token) {
  return detail::Async(
      std::forward<CompletionToken>(token), ExecutorOf(engine()),
      [this, r = std::string(reason)](std::shared_ptr<detail::AsyncOp> op) { startQuit(std::move(r), std::move(op)); });
}

template <class CompletionToken>
auto Client::AsyncWait(CompletionToken&& token) {
  return detail::Async(std::forward<CompletionToken>(token), ExecutorOf(engine()),
                       [this](std::shared_ptr<detail::AsyncOp> op) { startWait(std::move(op)); });
}

template <class CompletionToken>
auto Client::AsyncSend(std::string_view line, CompletionToken&& token) {
  return detail::Async(
      std::forward<CompletionToken>(token), ExecutorOf(engine()),
      [this, l = std::string(line)](std::shared_ptr<detail::AsyncOp> op) { startSend(std::move(l), std::move(op)); });
}

}  // namespace irc
