// A coroutine run on another strand and waited for: its result, its exception, and the waiting
// side's cancellation, also when that comes as the task ends.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/spawn.h"

namespace kelvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void runOnThreads(asio::io_context& ioc, int n) {
  std::vector<std::thread> pool;
  for (int i = 0; i < n; ++i) pool.emplace_back([&] { ioc.run(); });
  for (auto& t : pool) t.join();
}

TEST(SpawnAndWait, ResultExceptionAndCancellation) {
  asio::io_context ioc;
  auto home = asio::make_strand(ioc);
  auto other = asio::make_strand(ioc);
  std::string thrown;
  bool ranOnOther = false;
  bool taskCancelled = false;
  bool waiterDone = false;
  asio::cancellation_signal cancel;

  auto waiter = [&]() -> asio::awaitable<void> {
    co_await spawnAndWait(
        other,
        [&]() -> asio::awaitable<void> {
          ranOnOther = other.running_in_this_thread();
          co_return;
        }(),
        asio::use_awaitable);
    try {
      co_await spawnAndWait(
          other, []() -> asio::awaitable<void> { throw std::runtime_error("collector broke"); }(),
          asio::use_awaitable);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    // A cancellation of the waiter reaches the task, which would otherwise wait a minute.
    asio::post(home, [&] { cancel.emit(asio::cancellation_type::terminal); });
    try {
      co_await spawnAndWait(
          other,
          [&]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, 60s);
            auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            taskCancelled = ec == asio::error::operation_aborted;
          }(),
          asio::use_awaitable);
    } catch (...) {
    }
    waiterDone = home.running_in_this_thread();
  };
  asio::co_spawn(home, waiter(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  runOnThreads(ioc, 2);
  EXPECT_TRUE(ranOnOther);
  EXPECT_EQ(thrown, "collector broke");
  EXPECT_TRUE(taskCancelled);
  EXPECT_TRUE(waiterDone) << "the waiter resumes on its own strand";
}

// The cancellation comes from the waiter's strand while the task ends on another thread. Run
// under the address sanitizer, a hand-over that outlives what it points to is caught here.
TEST(SpawnAndWait, CancellationAsTheTaskEnds) {
  asio::io_context ioc;
  std::atomic<int> finished{0};
  constexpr int rounds = 5000;
  for (int i = 0; i < rounds; ++i) {
    auto home = asio::make_strand(ioc);
    auto other = asio::make_strand(ioc);
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto waiter = [](asio::strand<asio::io_context::executor_type> other,
                     std::atomic<int>& finished) -> asio::awaitable<void> {
      try {
        co_await spawnAndWait(
            other, []() -> asio::awaitable<void> { co_await asio::post(asio::use_awaitable); }(),
            asio::use_awaitable);
      } catch (...) {
      }
      ++finished;
    };
    asio::co_spawn(home, waiter(other, finished),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
    asio::post(home, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
  }
  runOnThreads(ioc, 2);
  EXPECT_EQ(finished.load(), rounds);
}

}  // namespace
}  // namespace kelvo
