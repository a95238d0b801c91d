// One metrics request against a registry of small test collectors, answered into a recorder.

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/metrics_endpoint.h"
#include "metrics/body_reader.h"
#include "metrics/text_format.h"
#include "support/gzip.h"

namespace kelvo::app {
namespace {

namespace asio = boost::asio;
using test::gunzip;

// Writes down what the endpoint sends; the write numbered `failWrite` (from 0) fails.
class Recorder final : public ResponseStream {
 public:
  // Set by whichever of send() or start() ran last, as are the headers.
  int status = 0;
  Headers headers;
  std::vector<std::string> parts;  // body parts, or the one body of send()
  int calls = 0;                   // writes attempted
  bool finished = false;
  bool whole = false;  // answered with send()
  // Index of the write() call that returns false; -1 matches no call, since calls counts from 0.
  int failWrite = -1;

  // The whole answer is kept as one part and marked as whole, so body() returns it unchanged; it
  // never bumps calls, so failWrite only affects streamed parts.
  asio::awaitable<bool> send(int s, Headers h, std::string body) override {
    status = s;
    headers = std::move(h);
    parts.push_back(std::move(body));
    whole = true;
    co_return true;
  }
  asio::awaitable<bool> start(int s, Headers h) override {
    status = s;
    headers = std::move(h);
    co_return true;
  }
  asio::awaitable<bool> write(std::string_view part) override {
    // calls is bumped before the comparison, so a failed write is still counted but its part is
    // not kept; with failWrite 0 the first write fails and calls ends at 1.
    if (calls++ == failWrite) co_return false;
    parts.emplace_back(part);
    co_return true;
  }
  asio::awaitable<bool> finish() override {
    finished = true;
    co_return true;
  }

  std::string body() const {
    std::string all;
    for (const auto& p : parts) all += p;
    return all;
  }
  // Exact, case-sensitive match on the name, unlike Response::header in the harness; the first
  // match wins and "<absent>" marks a missing header.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "<absent>";
  }
};

// Families "test_000" ... each with one gauge sample whose label value pads it to about 1 KiB;
// or, when failing, errors instead.
class TestCollector final : public metrics::Collector {
 public:
  // Zero-padded three-digit names keep up to 1000 families distinct; each Desc declares the single
  // label pad.
  explicit TestCollector(int families) {
    for (int i = 0; i < families; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "test_%03d", i);
      descs_.push_back(
          std::make_unique<metrics::Desc>(name, "A test family.", std::vector<std::string>{"pad"}));
    }
  }
  void describe(std::vector<const metrics::Desc*>& out) const override {
    for (const auto& d : descs_) out.push_back(d.get());
  }
  // collects counts every call, failing or not, so a test can tell that a gather ran even when no
  // body was sent.
  asio::awaitable<void> collect(metrics::MetricSink& sink) override {
    ++collects;
    // Two errors and no samples: the error answer must list both, in this order.
    if (failing) {
      sink.sendError(Error("first failure"));
      sink.sendError(Error("second failure"));
      co_return;
    }
    for (const auto& d : descs_) {
      // The 1000-byte label value makes each sample line about 1 KiB, so 300 families give a body
      // of several hundred KiB, spanning many parts.
      auto m = metrics::newConstMetric(*d, metrics::MetricType::Gauge, 1, {std::string(1000, 'x')});
      sink.send(std::move(*m));
    }
  }
  std::atomic<int> collects{0};
  std::atomic<bool> failing{false};

 private:
  std::vector<std::unique_ptr<metrics::Desc>> descs_;
};

// Fields not set here keep their defaults, the same as the {} requests in the tests.
MetricsRequest request(std::string accept, std::vector<std::string> acceptEncoding, bool head) {
  MetricsRequest req;
  req.accept = std::move(accept);
  req.acceptEncoding = std::move(acceptEncoding);
  req.head = head;
  return req;
}

// Runs one serve to completion on a private io_context and rethrows whatever the coroutine threw,
// so an exception inside the endpoint fails the test instead of being dropped.
void serve(const MetricsEndpoint& ep, const MetricsRequest& req, Recorder& rec) {
  asio::io_context ioc;
  std::exception_ptr failure;
  // The completion handler runs inside ioc.run(), so failure is set before it is checked.
  asio::co_spawn(ioc, ep.serve(req, rec), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

bool contains(const std::string& hay, std::string_view needle) {
  return hay.find(needle) != std::string::npos;
}

// The answer's deadline from X-Prometheus-Scrape-Timeout-Seconds: the budget less a tenth of it,
// at most half a second; anything but a plain positive number of seconds up to a day is no budget.
TEST(AnswerDeadline, FromTheScrapeBudget) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  // max() stands for no deadline at all.
  const auto none = std::chrono::steady_clock::time_point::max();
  // Worked margins: "10" gives min(1 s, 0.5 s) = 0.5 s off, so 9.5 s; "1" gives min(0.1 s, 0.5 s)
  // = 0.1 s off, so 0.9 s; "0.2" gives 0.02 s off, so 0.18 s. The rejected inputs cover units,
  // spaces, zero, negatives, non-finite, overflowing and hex forms.
  const struct {
    std::optional<std::string> budget;
    std::chrono::steady_clock::time_point want;
  } cases[] = {
      {"10", t0 + milliseconds(9500)},
      {"9.75", t0 + milliseconds(9250)},
      {"1", t0 + milliseconds(900)},
      {"0.2", t0 + milliseconds(180)},
      {"86400", t0 + std::chrono::seconds(86400) - milliseconds(500)},
      {std::nullopt, none},
      {"", none},
      {"0", none},
      {"-1", none},
      {"86401", none},
      {"10s", none},
      {" 10", none},
      {"10 ", none},
      {"nan", none},
      {"inf", none},
      {"1e400", none},
      {"0x10", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget.value_or("<absent>"));
    const auto got = answerDeadline(t0, c.budget);
    if (c.want == none) {
      EXPECT_EQ(got, none);
    } else {
      // Fractional budgets pass through floating point, so a microsecond of tolerance is allowed.
      EXPECT_LT(std::chrono::abs(got - c.want), std::chrono::microseconds(1));
    }
  }
}

TEST(MetricsEndpoint, CountsItsOwnRequestsFromZero) {
  metrics::Registry registry;
  auto ep = MetricsEndpoint::make(registry);
  ASSERT_TRUE(ep);

  // The first scrape sees in_flight at 1, its own request, and every code at 0, because a request
  // is counted only after it is answered; the second then sees 200 at 1.
  Recorder first;
  serve(**ep, {}, first);
  std::string body = first.body();
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.finished);
  EXPECT_TRUE(contains(body,
                       "# HELP promhttp_metric_handler_requests_in_flight Current number of "
                       "scrapes being served.\n# TYPE promhttp_metric_handler_requests_in_flight "
                       "gauge\npromhttp_metric_handler_requests_in_flight 1\n"))
      << body;
  EXPECT_TRUE(contains(body,
                       "# HELP promhttp_metric_handler_requests_total Total number of scrapes by "
                       "HTTP status code.\n# TYPE promhttp_metric_handler_requests_total counter\n"
                       "promhttp_metric_handler_requests_total{code=\"200\"} 0\n"
                       "promhttp_metric_handler_requests_total{code=\"500\"} 0\n"
                       "promhttp_metric_handler_requests_total{code=\"503\"} 0\n"))
      << body;

  Recorder second;
  serve(**ep, {}, second);
  EXPECT_TRUE(contains(second.body(), "promhttp_metric_handler_requests_total{code=\"200\"} 1\n"));
  EXPECT_TRUE(contains(second.body(), "promhttp_metric_handler_requests_in_flight 1\n"));
}

TEST(MetricsEndpoint, GatherErrorsGiveTheErrorAnswerAndCount500) {
  metrics::Registry registry;
  auto failing = std::make_shared<TestCollector>(1);
  failing->failing = true;
  ASSERT_TRUE(registry.registerCollector(failing));
  auto ep = MetricsEndpoint::make(registry);
  ASSERT_TRUE(ep);

  Recorder rec;
  // Although gzip is accepted, the error answer goes out as one uncompressed send() rather than a
  // stream.
  serve(**ep, request("", {"gzip"}, false), rec);
  EXPECT_TRUE(rec.whole);
  EXPECT_EQ(rec.status, 500);
  EXPECT_EQ(rec.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                  {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(rec.body(),
            "An error has occurred while serving metrics:\n\n2 error(s) occurred:\n"
            "* first failure\n* second failure\n");

  // The failed scrape shows up under 500 in the next answer; 200 stays at 0 because the current
  // request is not counted yet.
  failing->failing = false;
  Recorder after;
  serve(**ep, {}, after);
  EXPECT_EQ(after.status, 200);
  EXPECT_TRUE(contains(after.body(), "promhttp_metric_handler_requests_total{code=\"500\"} 1\n"));
  EXPECT_TRUE(contains(after.body(), "promhttp_metric_handler_requests_total{code=\"200\"} 0\n"));
}

TEST(MetricsEndpoint, StreamsTheBodyInBoundedParts) {
  metrics::Registry registry;
  ASSERT_TRUE(registry.registerCollector(std::make_shared<TestCollector>(300)));
  // Not registered: the body then depends on the test collector alone.
  MetricsEndpoint ep(registry, std::make_shared<EndpointCollector>());

  // The expected body, built by gathering the registry directly and formatting every family as
  // text.
  std::string whole;
  {
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto g = co_await registry.gather();
          for (const auto& f : g->families) metrics::appendTextFamily(whole, f);
        },
        asio::detached);
    ioc.run();
  }
  // The body must be longer than four parts, so the identity case below can require at least four
  // writes.
  ASSERT_GT(whole.size(), 4 * metrics::BodyReader::partBytes);

  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "identity");
    Recorder rec;
    serve(ep, request("", {gzip ? "gzip" : "identity"}, false), rec);
    EXPECT_TRUE(rec.finished);
    EXPECT_FALSE(rec.whole);
    if (!gzip) {
      ASSERT_GE(rec.parts.size(), 4u);
      // A part may run past partBytes, but by no more than 2048 bytes, which is more than one 1
      // KiB sample line.
      for (const auto& p : rec.parts) EXPECT_LE(p.size(), metrics::BodyReader::partBytes + 2048);
    }
    // Compressed parts are not size-checked; only their joined and unzipped bytes must equal the
    // gathered text.
    EXPECT_EQ(gzip ? gunzip(rec.body()) : rec.body(), whole);
  }
}

TEST(MetricsEndpoint, FailedWriteSkipsTheRestAndStillCounts200) {
  metrics::Registry registry;
  ASSERT_TRUE(registry.registerCollector(std::make_shared<TestCollector>(300)));
  auto ep = MetricsEndpoint::make(registry);
  ASSERT_TRUE(ep);

  Recorder broken;
  // The very first write fails: serve makes no further writes and never calls finish(), yet the
  // next scrape sees this one counted under 200, because its status had already been sent.
  broken.failWrite = 0;
  serve(**ep, {}, broken);
  EXPECT_EQ(broken.calls, 1);
  EXPECT_FALSE(broken.finished);

  Recorder after;
  serve(**ep, {}, after);
  EXPECT_TRUE(contains(after.body(), "promhttp_metric_handler_requests_total{code=\"200\"} 1\n"));
  EXPECT_TRUE(contains(after.body(), "promhttp_metric_handler_requests_in_flight 1\n"));
}

TEST(MetricsEndpoint, HeadGathersButSendsOnlyTheHeaders) {
  metrics::Registry registry;
  auto tc = std::make_shared<TestCollector>(3);
  ASSERT_TRUE(registry.registerCollector(tc));
  auto ep = MetricsEndpoint::make(registry);
  ASSERT_TRUE(ep);

  Recorder rec;
  // HEAD still runs collect once and sets Content-Encoding as a gzip answer would, but write() is
  // never called.
  serve(**ep, request("", {"gzip"}, true), rec);
  EXPECT_EQ(tc->collects, 1);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.header("Content-Encoding"), "gzip");
  EXPECT_EQ(rec.calls, 0);
  EXPECT_TRUE(rec.parts.empty());
}

}  // namespace
}  // namespace kelvo::app
