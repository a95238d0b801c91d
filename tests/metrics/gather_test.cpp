// Gathers of several collectors at once on a pool of two threads.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/task_group.h"
#include "metrics/registry.h"

namespace kelvo::metrics {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Suspends only the calling coroutine, on a timer bound to that coroutine's own executor, so other
// tasks on the same executor or strand can run meanwhile. This is unlike Blocking's spin, which
// holds the thread.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits on its strand until every collector of the gather has started (at most a few seconds,
// so that a gather that runs collectors one after another fails instead of hanging), then
// sends one sample per OSD from tasks of its own.
class OsdCollector : public Collector {
 public:
  // `started` is one counter shared by every collector of a test, and `collectors` is how many
  // must have incremented it before any of them sends. Each sample is labelled "osd.<id>" and "h".
  OsdCollector(std::string name, int osds, std::atomic<int>& started, int collectors)
      : desc_(std::move(name), "Per OSD.", {"ceph_daemon", "host"}),
        osds_(osds),
        started_(started),
        collectors_(collectors) {}

  void describe(std::vector<const Desc*>& out) const override { out.push_back(&desc_); }

  asio::awaitable<void> collect(MetricSink& sink) override {
    ++started_;
    // Polls in steps of at least 1 ms, for at most 5000 steps. If the registry ran collectors one
    // after another, the first would give up after about five seconds instead of waiting forever
    // for the second.
    for (int i = 0; i < 5000 && started_.load() < collectors_; ++i) co_await pause(1ms);
    // Reports the failure but still sends its samples, so the test sees the error text rather than
    // a missing family.
    if (started_.load() < collectors_) sink.sendError(Error("collectors did not run at once"));
    // In the Endless test, the second argument bounds how many spawned tasks run at once: with a
    // bound of 2, the third spawn never starts.
    TaskGroup group(co_await asio::this_coro::executor, 4);
    for (int i = 0; i < osds_; ++i) {
      // The coroutine lambda takes its inputs as parameters, not captures. Parameters are copied
      // into the coroutine frame, while captures would live in the temporary lambda object, which
      // is gone once the call returns. `desc_` and `sink` are still passed by reference, so they
      // must outlive every task.
      co_await group.spawn(
          [](const Desc& d, MetricSink& s, int id) -> asio::awaitable<void> {
            // Delays of 0, 1 or 2 ms make the samples arrive out of id order. The test then
            // expects them sorted, so the order is the registry's, not the arrival order.
            co_await pause(std::chrono::milliseconds(id % 3));
            auto m = newConstMetric(d, MetricType::Gauge, id, {"osd." + std::to_string(id), "h"});
            if (m) s.send(std::move(*m));
          }(desc_, sink, i),
          "osd " + std::to_string(i));
    }
    // Waits for every spawned task before returning, which keeps the `desc_` and `sink` references
    // inside the tasks valid.
    co_await group.wait();
  }

 private:
  Desc desc_;
  int osds_;
  std::atomic<int>& started_;
  int collectors_;
};

// Throws after a suspension, so the exception escapes a running coroutine. The test expects
// "collector failed: socket table corrupt" while other collectors still deliver.
class Throwing : public Collector {
 public:
  void describe(std::vector<const Desc*>&) const override {}
  asio::awaitable<void> collect(MetricSink&) override {
    co_await pause(1ms);
    throw std::runtime_error("socket table corrupt");
  }
};

// Holds its thread, without yielding, until every collector has started: only collectors on
// threads of their own get past it.
class Blocking : public Collector {
 public:
  Blocking(std::string name, std::atomic<int>& started, int collectors)
      : desc_(std::move(name), "Blocks.", {}), started_(started), collectors_(collectors) {}
  void describe(std::vector<const Desc*>& out) const override { out.push_back(&desc_); }
  // Busy-waits with `std::this_thread::yield`, which gives up the OS thread but never suspends the
  // coroutine. Two Blocking collectors therefore both pass only when each holds a different pool
  // thread.
  asio::awaitable<void> collect(MetricSink& sink) override {
    ++started_;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (started_.load() < collectors_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    if (started_.load() < collectors_) {
      sink.sendError(Error("collectors did not run on threads of their own"));
    }
    if (auto m = newConstMetric(desc_, MetricType::Gauge, 1, {})) sink.send(std::move(*m));
    // The body has no `co_await`, so this `co_return` is what makes the function a coroutine.
    co_return;
  }

 private:
  Desc desc_;
  std::atomic<int>& started_;
  int collectors_;
};

// Threads are started only after the gathers are spawned, so `io.run()` finds work and does not
// return at once. The destructor joins them, which returns once the io_context runs out of work.
struct Pool {
  asio::io_context io;
  std::vector<std::thread> threads;

  Pool() {}
  ~Pool() {
    for (auto& t : threads) t.join();
  }
  // Runs `gathers` gathers at once and waits for all of them.
  std::vector<GatherResult> gather(Registry& r, int gathers, bool firstOnStrand = false) {
    std::vector<std::future<std::shared_ptr<const GatherResult>>> futures;
    for (int i = 0; i < gathers; ++i) {
      // Every other gather starts on a strand, as an HTTP connection's task would.
      bool onStrand = (i + (firstOnStrand ? 1 : 0)) % 2 == 1;
      auto ex = onStrand ? asio::any_io_executor(asio::make_strand(io)) : io.get_executor();
      futures.push_back(asio::co_spawn(ex, r.gather(), asio::use_future));
    }
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    std::vector<GatherResult> out;
    // `get()` rethrows any exception from the gather. The result is copied out of the shared const
    // pointer.
    for (auto& f : futures) out.push_back(*f.get());
    return out;
  }
};

// Labels are sorted by name, so index 0 is "ceph_daemon", which sorts before "host".
std::vector<std::string> daemons(const MetricFamily& f) {
  std::vector<std::string> out;
  for (const auto& m : f.metrics) out.push_back(m.labels.at(0).value);
  return out;
}

// Both collectors wait for `started` to reach 2, so they pass only if the gather runs them at the
// same time.
TEST(Gather, CollectorsRunAtOnceAndEverySampleArrives) {
  std::atomic<int> started{0};
  Registry r;
  ASSERT_TRUE(r.registerCollector(std::make_shared<OsdCollector>("b_osd", 12, started, 2)));
  ASSERT_TRUE(r.registerCollector(std::make_shared<OsdCollector>("a_osd", 3, started, 2)));
  Pool pool;
  GatherResult g = std::move(pool.gather(r, 1).at(0));
  ASSERT_TRUE(g.errors.empty()) << gatherErrorText(g.errors);
  ASSERT_EQ(g.families.size(), 2u);
  // "a_osd" comes first although it was registered second, so families are ordered by name.
  EXPECT_EQ(g.families[0].name, "a_osd");
  EXPECT_EQ(daemons(g.families[0]), (std::vector<std::string>{"osd.0", "osd.1", "osd.2"}));
  // The values are compared as strings, so "osd.10" and "osd.11" sort before "osd.2".
  EXPECT_EQ(daemons(g.families[1]),
            (std::vector<std::string>{"osd.0", "osd.1", "osd.10", "osd.11", "osd.2", "osd.3",
                                      "osd.4", "osd.5", "osd.6", "osd.7", "osd.8", "osd.9"}));
}

// Requests that overlap share one gather: each collector runs once, and every request gets all.
// A request after the gather has ended starts a new one.
TEST(Gather, OverlappingRequestsShareOneGather) {
  std::atomic<int> started{0};
  Registry r;
  ASSERT_TRUE(r.registerCollector(std::make_shared<OsdCollector>("x", 20, started, 2)));
  ASSERT_TRUE(r.registerCollector(std::make_shared<OsdCollector>("y", 20, started, 2)));
  {
    // The scope destroys the pool, joining its threads, so the first gather has fully ended before
    // the next one starts.
    Pool pool;
    for (const GatherResult& g : pool.gather(r, 4)) {
      ASSERT_TRUE(g.errors.empty()) << gatherErrorText(g.errors);
      ASSERT_EQ(g.families.size(), 2u);
      EXPECT_EQ(g.families[0].metrics.size(), 20u);
      EXPECT_EQ(g.families[1].metrics.size(), 20u);
    }
  }
  // A count of 2 across four requests means each collector ran once.
  EXPECT_EQ(started.load(), 2);
  // The reset makes the next check count only the new gather's starts; the collectors wait for it
  // to reach 2 again.
  started = 0;
  Pool again;
  EXPECT_TRUE(again.gather(r, 1).at(0).errors.empty());
  EXPECT_EQ(started.load(), 2);
}

// One slow part: a request with a deadline gets the stand-in for it on time, one without waits
// for the whole gather; the collector ran once for both.
class SlowPart : public Collector {
 public:
  SlowPart() : desc_("part", "A part.", {"p"}) {}
  void describe(std::vector<const Desc*>& out) const override { out.push_back(&desc_); }
  asio::awaitable<void> collect(MetricSink& sink) override {
    ++runs;
    auto value = [this](double v, const char* p) {
      return *newConstMetric(desc_, MetricType::Gauge, v, {p});
    };
    MetricSink& fast = sink.openPart([&](MetricSink& out, auto) { out.send(value(-1, "fast")); });
    MetricSink& slow = sink.openPart([&](MetricSink& out, auto) { out.send(value(-1, "slow")); });
    fast.send(value(1, "fast"));
    sink.endPart(fast);
    co_await pause(1500ms);
    slow.send(value(1, "slow"));
    sink.endPart(slow);
  }
  std::atomic<int> runs{0};

 private:
  Desc desc_;
};

TEST(Gather, ARequestAtItsDeadlineGetsStandInsForWhatStillRuns) {
  Registry r;
  auto c = std::make_shared<SlowPart>();
  ASSERT_TRUE(r.registerCollector(c));
  asio::io_context io;
  auto values = [](const GatherResult& g) {
    std::vector<double> out;
    for (const auto& m : g.families.at(0).metrics) out.push_back(m.value);
    return out;
  };
  const auto start = std::chrono::steady_clock::now();
  // Both requests run on one thread and one io_context. The first gives a deadline; the second
  // joins the same gather without one.
  auto early = asio::co_spawn(io, r.gather(start + 300ms), asio::use_future);
  auto whole = asio::co_spawn(io, r.gather(), asio::use_future);
  std::thread t([&] { io.run(); });
  const auto first = early.get();
  const auto firstAt = std::chrono::steady_clock::now() - start;
  const auto second = whole.get();
  t.join();
  // The 1200 ms bound is below the 1500 ms pause, so the early result cannot have waited for the
  // slow part.
  EXPECT_LT(firstAt, 1200ms);
  EXPECT_EQ(values(*first), (std::vector<double>{1, -1}));  // "fast", then "slow"
  EXPECT_EQ(values(*second), (std::vector<double>{1, 1}));
  EXPECT_EQ(c->runs.load(), 1);
}

// A gather that every request has left is cancelled: the collector's tasks are cancelled and
// the collector returns long before its work would have ended.
class Endless : public Collector {
 public:
  void describe(std::vector<const Desc*>&) const override {}
  asio::awaitable<void> collect(MetricSink&) override {
    // With room for two tasks, the third `spawn` suspends waiting for room and is still waiting
    // when the gather is cancelled.
    TaskGroup group(co_await asio::this_coro::executor, 2);
    for (int i = 0; i < 3; ++i) {
      co_await group.spawn(
          [](std::atomic<int>& cancelled) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            // `as_tuple` turns the cancellation into an error code instead of an exception, so the
            // task can count it.
            auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) ++cancelled;
          }(cancelled),
          "endless " + std::to_string(i));
    }
    co_await group.wait();
    // Reached only if the cancelled tasks let `group.wait()` finish, which shows `collect`
    // returned instead of being abandoned.
    ended = true;
  }
  std::atomic<int> cancelled{0};
  std::atomic<bool> ended{false};
};

TEST(Gather, AGatherLeftByEveryRequestIsCancelled) {
  Registry r;
  auto c = std::make_shared<Endless>();
  ASSERT_TRUE(r.registerCollector(c));
  asio::io_context io;
  asio::cancellation_signal leave;
  bool left = false;
  // The cancellation slot ties `leave` to this gather. The completion handler sees a non-null
  // exception once the request has left.
  asio::co_spawn(io, r.gather(),
                 asio::bind_cancellation_slot(
                     leave.slot(), [&](std::exception_ptr e, std::shared_ptr<const GatherResult>) {
                       left = e != nullptr;
                     }));
  asio::steady_timer later(io, 200ms);
  later.async_wait([&](auto) { leave.emit(asio::cancellation_type::terminal); });
  // Bounds the test at five seconds, far below the one-hour timers, so `ended` can only be true if
  // cancellation reached them.
  io.run_for(5s);
  EXPECT_TRUE(left);
  EXPECT_TRUE(c->ended.load());
  EXPECT_EQ(c->cancelled.load(), 2);  // the third never started
}

TEST(Gather, CollectorsOfAGatherOnAStrandStillRunOnSeveralThreads) {
  std::atomic<int> started{0};
  Registry r;
  ASSERT_TRUE(r.registerCollector(std::make_shared<Blocking>("one", started, 2)));
  ASSERT_TRUE(r.registerCollector(std::make_shared<Blocking>("two", started, 2)));
  Pool pool;
  // `firstOnStrand` puts the only gather on a strand. Blocking collectors can both pass only if
  // the gather does not run them on that strand.
  GatherResult g = std::move(pool.gather(r, 1, true).at(0));
  EXPECT_TRUE(g.errors.empty()) << gatherErrorText(g.errors);
  EXPECT_EQ(g.families.size(), 2u);
}

TEST(Gather, FailuresFailTheGatherButNotTheOtherCollectors) {
  std::atomic<int> started{0};
  Registry r;
  ASSERT_TRUE(r.registerCollector(std::make_shared<Throwing>()));
  // A target of 1 lets OsdCollector go ahead alone, since Throwing never increments `started`.
  ASSERT_TRUE(r.registerCollector(std::make_shared<OsdCollector>("x", 5, started, 1)));
  Pool pool;
  GatherResult g = std::move(pool.gather(r, 1).at(0));
  EXPECT_EQ(gatherErrorText(g.errors), "collector failed: socket table corrupt");
  ASSERT_EQ(g.families.size(), 1u);
  EXPECT_EQ(g.families[0].metrics.size(), 5u);
}

// With no collectors, the gather returns no families and no errors.
TEST(Gather, EmptyRegistry) {
  Registry r;
  Pool pool;
  GatherResult g = std::move(pool.gather(r, 1).at(0));
  EXPECT_TRUE(g.families.empty());
  EXPECT_TRUE(g.errors.empty());
}

}  // namespace
}  // namespace kelvo::metrics
