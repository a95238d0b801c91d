// A group of coroutine tasks with a bound on how many run at once: a counting semaphore and a
// wait group in one. All members must be used from coroutines running on the group's executor,
// which must be a strand (or a single-threaded context): the counters are then never shared
// across threads and need no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  boost::asio::awaitable<void> spawn(boost::asio::awaitable<void> task) {
    while (running_ >= limit_) co_await sleep();
    ++running_;
    boost::asio::co_spawn(strand_, std::move(task), [this](std::exception_ptr) {
      --running_;
      wake_.cancel();
    });
  }

  // Waits until every started task has finished.
  boost::asio::awaitable<void> wait() {
    while (running_ > 0) co_await sleep();
  }

  int64_t running() const { return running_; }

 private:
  boost::asio::awaitable<void> sleep() {
    wake_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  executor_type strand_;
  int64_t limit_;
  int64_t running_ = 0;
  boost::asio::steady_timer wake_;
};

}  // namespace kelvo
