#pragma once

// Client::Request's completion-token form; included by irc/client.hpp.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <memory>
#include <utility>

#include "irc/asio_engine.hpp"

namespace irc {

template <class CompletionToken>
auto Client::Request(std::string_view line, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(Error, std::vector<Event>)>(
      [this](auto handler, std::string l) {
        using Completion = decltype(handler);
        // As the other asynchronous calls (irc/async.hpp): the handler's
        // executor, else the engine's, kept busy until the answer.
        auto ex = asio::prefer(asio::get_associated_executor(handler, ExecutorOf(engine())),
                               asio::execution::outstanding_work.tracked);
        // Completion handlers may be move-only; the callback held until the
        // answer comes must be copyable.
        auto held = std::make_shared<Completion>(std::move(handler));
        request(std::move(l), [held, ex](Error err, std::vector<Event> events) {
          asio::post(ex, [held, err = std::move(err), events = std::move(events)]() mutable {
            (*held)(std::move(err), std::move(events));
          });
        });
      },
      token, std::string(line));
}

}  // namespace irc
