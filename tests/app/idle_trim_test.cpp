// The idle trimmer: it trims once work has stopped for its delay, never while work runs, and
// the metrics endpoint holds it off for the length of each request.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/idle_trim.h"
#include "app/metrics_endpoint.h"

namespace kelvo::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Delays are long against the machine's stalls: a test thread descheduled for longer than the
// delay between two pieces of work would see a trim between them.
constexpr auto delay = 400ms;

// Runs `ioc` for `d` of wall time, whether or not the trimmer's timer is pending.
void runFor(asio::io_context& ioc, std::chrono::steady_clock::duration d) {
  ioc.restart();
  asio::steady_timer keep(ioc, d);
  keep.async_wait([](const boost::system::error_code&) {});
  ioc.run_for(d + 5ms);
}

TEST(IdleTrimmer, TrimsOnceAfterTheLastWorkAndNeverDuringIt) {
  asio::io_context ioc;
  std::atomic<int> trims{0};
  auto t = IdleTrimmer::make(ioc.get_executor(), delay, [&] { ++trims; });

  // Work held longer than the delay: no trim while it runs, even with the timer armed before.
  t->touch();
  {
    IdleTrimmer::Busy busy = t->busy();
    runFor(ioc, delay + 100ms);
    EXPECT_EQ(trims, 0);
  }
  runFor(ioc, 2 * delay);
  EXPECT_EQ(trims, 1);

  // Nothing more happens while idle: one trim per idle period, not one per delay.
  runFor(ioc, 2 * delay);
  EXPECT_EQ(trims, 1);

  // Work that keeps coming back within the delay postpones the trim until the last ends.
  for (int i = 0; i < 6; ++i) {
    { IdleTrimmer::Busy busy = t->busy(); }
    runFor(ioc, 10ms);
  }
  EXPECT_EQ(trims, 1);
  runFor(ioc, 2 * delay);
  EXPECT_EQ(trims, 2);

  // Overlapping work: the trim waits for the last of them.
  {
    IdleTrimmer::Busy a = t->busy();
    {
      IdleTrimmer::Busy b = t->busy();
    }
    runFor(ioc, delay + 100ms);
    EXPECT_EQ(trims, 2);
  }
  t->touch();
  runFor(ioc, 2 * delay);
  EXPECT_EQ(trims, 3);
  EXPECT_EQ(t->trims(), 3u);
}

TEST(IdleTrimmer, WorkEndingOnManyThreadsGivesOneTrim) {
  asio::io_context ioc(2);
  std::atomic<int> trims{0};
  auto t = IdleTrimmer::make(ioc.get_executor(), delay, [&] { ++trims; });
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { ioc.run(); });
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        IdleTrimmer::Busy busy = t->busy();
      }
    });
  }
  for (auto& w : workers) w.join();
  std::this_thread::sleep_for(3 * delay);
  guard.reset();
  ioc.stop();
  for (auto& p : pool) p.join();
  EXPECT_EQ(trims, 1);
}

// Served requests arm the trimmer: it runs once after the request, not before it ends.
class NullStream final : public ResponseStream {
 public:
  asio::awaitable<bool> send(int, Headers, std::string) override { co_return true; }
  asio::awaitable<bool> start(int, Headers) override { co_return true; }
  asio::awaitable<bool> write(std::string_view) override {
    // The request is still running here: the trim must not have run, however long this takes.
    asio::steady_timer wait(co_await asio::this_coro::executor, 80ms);
    co_await wait.async_wait(asio::use_awaitable);
    trimsDuringWrite = trims ? trims->load() : -1;
    co_return true;
  }
  asio::awaitable<bool> finish() override { co_return true; }
  std::atomic<int>* trims = nullptr;
  int trimsDuringWrite = -1;
};

TEST(IdleTrimmer, TheMetricsEndpointHoldsItOffWhileServing) {
  asio::io_context ioc;
  std::atomic<int> trims{0};
  auto t = IdleTrimmer::make(ioc.get_executor(), 20ms, [&] { ++trims; });
  metrics::Registry registry;
  auto ep = MetricsEndpoint::make(registry, t);
  ASSERT_TRUE(ep);
  NullStream out;
  out.trims = &trims;
  t->touch();  // armed before the request: the request must hold it off
  const MetricsRequest req;  // outlives the coroutine, which reads it by reference
  asio::co_spawn(ioc, (*ep)->serve(req, out), asio::detached);
  runFor(ioc, 1s);
  EXPECT_EQ(out.trimsDuringWrite, 0);
  EXPECT_EQ(trims, 1);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVO_SANITIZED 1
#endif

#ifndef KELVO_SANITIZED
long rssKib() {
  std::ifstream f("/proc/self/status");
  std::string key;
  long value = 0;
  while (f >> key) {
    if (key == "VmRSS:") {
      f >> value;
      return value;
    }
    f.ignore(1 << 10, '\n');
  }
  return -1;
}
#endif

// The real trim gives back freed small blocks that free() alone keeps, also in a thread's arena.
TEST(IdleTrimmer, TrimHeapReturnsFreedMemory) {
#ifdef KELVO_SANITIZED
  GTEST_SKIP() << "the sanitizer runtimes bring their own allocator";
#else
  auto churn = [] {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 40000; ++i) {  // 40 MB in 1 KB blocks, below the mmap threshold
      blocks.emplace_back(new char[1000]);
      std::fill_n(blocks.back().get(), 1000, 'x');
    }
    // Keep every 64th block so that the heap's top cannot simply shrink.
    std::vector<std::unique_ptr<char[]>> kept;
    for (size_t i = 0; i < blocks.size(); i += 64) kept.push_back(std::move(blocks[i]));
    blocks.clear();
    return kept;
  };
  auto kept = churn();
  std::vector<std::unique_ptr<char[]>> keptInThread;
  std::thread([&] { keptInThread = churn(); }).join();
  const long before = rssKib();
  IdleTrimmer::trimHeap();
  const long after = rssKib();
  EXPECT_LT(after, before - 40 * 1024) << "VmRSS " << before << " -> " << after << " KiB";
#endif
}

}  // namespace
}  // namespace kelvo::app
