// A group of coroutine tasks with a bound on how many run at once: a counting semaphore and a
// wait group in one. All members must be used from coroutines running on the group's executor,
// which must be a strand (or a single-threaded context): the counters are then never shared
// across threads and need no lock.
//
// Cancelling the coroutine that waits in spawn() or wait() cancels the group: no task starts any
// more, every running task gets a terminal cancellation, and wait() returns once they have all
// ended. A task that ends with an exception is logged under its name; the others go on.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <list>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"

namespace kelvo {

class TaskGroup {
 public:
  using executor_type = boost::asio::any_io_executor;
  static constexpr int64_t unlimited = std::numeric_limits<int64_t>::max();

  TaskGroup(executor_type strand, int64_t limit)
      : strand_(std::move(strand)), limit_(limit < 1 ? 1 : limit), wake_(strand_) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Waits while `limit` tasks are running, then starts `task` on the strand. The task holds its
  // slot until it returns (or throws); the slot is released before the group counts it finished.
  // False, with the task not started, once the group is cancelled.
  boost::asio::awaitable<bool> spawn(boost::asio::awaitable<void> task, std::string name) {
    for (;;) {
      // Inline: co_await of another coroutine throws once this one is cancelled.
      const auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != none) {
        co_await boost::asio::this_coro::reset_cancellation_state();
        cancelAll();
      }
      if (cancelled_) co_return false;
      if (running_ < limit_) break;
      co_await sleep();
    }
    ++running_;
    // Entries stay until the group goes: the task's completion may still be using its slot.
    auto entry = tasks_.emplace(tasks_.end());
    entry->name = std::move(name);
    boost::asio::co_spawn(strand_, std::move(task),
                          boost::asio::bind_cancellation_slot(entry->cancel.slot(),
                                                              [this, entry](std::exception_ptr e) {
                                                                if (e && !cancelled_)
                                                                  logFailure(entry->name, e);
                                                                entry->done = true;
                                                                --running_;
                                                                wake_.cancel();
                                                              }));
    co_return true;
  }

  // Waits until every started task has finished.
  boost::asio::awaitable<void> wait() {
    for (;;) {
      const auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != none) {
        co_await boost::asio::this_coro::reset_cancellation_state();
        cancelAll();
      }
      if (running_ == 0) break;
      co_await sleep();
    }
  }

  int64_t running() const { return running_; }
  bool cancelled() const { return cancelled_; }

 private:
  struct Task {
    boost::asio::cancellation_signal cancel;
    std::string name;
    bool done = false;
  };

  static constexpr auto none = boost::asio::cancellation_type::none;

  // A cancellation of the awaiting coroutine is taken as the group's: the running tasks are
  // cancelled, and the coroutine's state is reset (by the caller) so that it can still wait.
  void cancelAll() {
    if (cancelled_) return;
    cancelled_ = true;
    for (auto& t : tasks_) {
      if (!t.done) t.cancel.emit(boost::asio::cancellation_type::terminal);
    }
  }

  static void logFailure(const std::string& name, std::exception_ptr e) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
    log::line(name + " ended with an exception: " + what);
  }

  boost::asio::awaitable<void> sleep() {
    wake_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  executor_type strand_;
  int64_t limit_;
  int64_t running_ = 0;
  bool cancelled_ = false;
  std::list<Task> tasks_;
  boost::asio::steady_timer wake_;
};

}  // namespace kelvo
