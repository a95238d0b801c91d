// Running a coroutine on another executor and waiting for it, with cancellation passed on.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

namespace kelvo {

// Runs `task` on `ex` (a strand) and completes with its exception, or none, as co_spawn does. A
// cancellation of the waiting side reaches `task` on `ex`, and only while `task` runs.
//
// co_spawn itself (Boost 1.81) hands such a cancellation to `ex` through a pointer into its own
// completion handler; when the task ends at that moment, the handler is freed before `ex` runs
// the hand-over, which then writes to freed memory. Here the hand-over holds what it uses.
template <class Executor, class Token>
auto spawnAndWait(Executor ex, boost::asio::awaitable<void> task, Token&& token) {
  namespace asio = boost::asio;
  return asio::async_initiate<Token, void(std::exception_ptr)>(
      [ex](auto handler, asio::awaitable<void> task) {
        struct Shared {
          asio::cancellation_signal signal;
          bool done = false;  // used on `ex` only
        };
        auto shared = std::make_shared<Shared>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([shared, ex](asio::cancellation_type type) {
            asio::dispatch(ex, [shared, type] {
              if (!shared->done) shared->signal.emit(type);
            });
          });
        }
        // The completion runs on `ex` (it has no executor of its own), then hands the result
        // to the waiting side's executor.
        asio::co_spawn(ex, std::move(task),
                       asio::bind_cancellation_slot(
                           shared->signal.slot(),
                           [shared, handler = std::move(handler)](std::exception_ptr e) mutable {
                             shared->done = true;
                             auto home = asio::get_associated_executor(handler);
                             asio::dispatch(home, [handler = std::move(handler), e]() mutable {
                               std::move(handler)(e);
                             });
                           }));
      },
      token, std::move(task));
}

}  // namespace kelvo
