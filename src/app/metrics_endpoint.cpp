/*
 * Serves one metrics scrape: it counts the request in flight, holds off the idle trim and turns
 * the scrape budget into a deadline. It then gathers through the registry, as a spawned task the
 * client's departure cancels when a connection watches. The answer is either the gather errors as
 * a 500 text or the encoded families streamed in parts. The EndpointCollector registered in make()
 * reports the in-flight gauge and per-status counters that each request updates through
 * RequestCount's constructor and destructor.
 */
#include "app/metrics_endpoint.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/body_reader.h"
#include "metrics/metric.h"
#include "metrics/negotiate.h"

namespace kelvo::app {
namespace {

namespace asio = boost::asio;

const std::string errorPrefix = "An error has occurred while serving metrics:\n\n";

Headers errorHeaders() {
  return {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
}

// Counts the request by its status however the request ends, also when its task is torn down.
struct RequestCount {
  EndpointCollector& counts;
  int status = 200;
  explicit RequestCount(EndpointCollector& c) : counts(c) { counts.begin(); }
  ~RequestCount() { counts.end(status); }
  RequestCount(const RequestCount&) = delete;
  RequestCount& operator=(const RequestCount&) = delete;
};

}  // namespace

// For a budget of "10", room is 10s and a tenth is 1s, so the margin is min(500ms, 1s) = 500ms and
// the deadline is arrival + 9.5s; for "2", the margin is 200ms, giving arrival + 1.8s.
std::chrono::steady_clock::time_point answerDeadline(std::chrono::steady_clock::time_point arrival,
                                                     const std::optional<std::string>& budget) {
  constexpr auto none = std::chrono::steady_clock::time_point::max();
  if (!budget) return none;
  const std::string_view text = *budget;
  double seconds = 0;
  // The end check rejects trailing text such as "10s", and !(seconds > 0) also turns away a NaN
  // parsed from "nan", which compares false to everything.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Anything but a plain positive number of seconds below a day is taken as no budget.
  if (ec != std::errc() || end != text.data() + text.size() || !(seconds > 0) || seconds > 86400) {
    return none;
  }
  const auto room = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
  const auto margin = std::min<std::chrono::steady_clock::duration>(answerMargin, room / 10);
  return arrival + room - margin;
}

EndpointCollector::EndpointCollector()
    : inFlightDesc_("promhttp_metric_handler_requests_in_flight",
                    "Current number of scrapes being served.", {}),
      requestsDesc_("promhttp_metric_handler_requests_total",
                    "Total number of scrapes by HTTP status code.", {"code"}) {}

void EndpointCollector::describe(std::vector<const metrics::Desc*>& out) const {
  out.push_back(&inFlightDesc_);
  out.push_back(&requestsDesc_);
}

boost::asio::awaitable<void> EndpointCollector::collect(metrics::MetricSink& sink) {
  // A metric that fails to build reaches the sink as an error rather than being dropped.
  auto send = [&](Result<metrics::Metric> m) {
    if (m) {
      sink.send(std::move(*m));
    } else {
      sink.sendError(std::move(m.error()));
    }
  };
  send(metrics::newConstMetric(inFlightDesc_, metrics::MetricType::Gauge,
                               static_cast<double>(inFlight_.load(std::memory_order_relaxed)), {}));
  // Every listed code is reported, zero included, so all three series exist from the first scrape
  // on.
  const std::pair<const char*, const std::atomic<uint64_t>*> codes[] = {
      {"200", &code200_}, {"500", &code500_}, {"503", &code503_}};
  for (const auto& [code, n] : codes) {
    send(metrics::newConstMetric(requestsDesc_, metrics::MetricType::Counter,
                                 static_cast<double>(n->load(std::memory_order_relaxed)), {code}));
  }
  co_return;
}

void EndpointCollector::end(int status) {
  inFlight_.fetch_sub(1, std::memory_order_relaxed);
  switch (status) {
    case 200:
      code200_.fetch_add(1, std::memory_order_relaxed);
      break;
    case 500:
      code500_.fetch_add(1, std::memory_order_relaxed);
      break;
    case 503:
      code503_.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      break;
  }
}

Result<std::shared_ptr<MetricsEndpoint>> MetricsEndpoint::make(
    metrics::Registry& registry, std::shared_ptr<IdleTrimmer> trimmer) {
  auto counts = std::make_shared<EndpointCollector>();
  if (auto r = registry.registerCollector(counts); !r) return fail(std::move(r.error()));
  return std::make_shared<MetricsEndpoint>(registry, std::move(counts), std::move(trimmer));
}

boost::asio::awaitable<void> MetricsEndpoint::serve(const MetricsRequest& req,
                                                    ResponseStream& out) const {
  // Declared first, so destroyed last: the request is counted with whatever status is set by then,
  // also when the client leaves or the coroutine is destroyed mid-await.
  RequestCount count(*counts_);
  IdleTrimmer::Busy busy = trimmer_ ? trimmer_->busy() : IdleTrimmer::Busy();
  const auto deadline = answerDeadline(std::chrono::steady_clock::now(), req.scrapeTimeout);
  std::shared_ptr<const metrics::GatherResult> shared;
  if (req.client == nullptr) {
    shared = co_await registry_.gather(deadline);
  } else {
    // A client that goes away leaves the gather; one left by everybody is cancelled.
    auto [e, r] = co_await asio::co_spawn(
        co_await asio::this_coro::executor, registry_.gather(deadline),
        asio::bind_cancellation_slot(req.client->slot(), asio::as_tuple(asio::use_awaitable)));
    // An exception from the gather or the client's departure ends the request with no answer, and
    // it is still counted under status 200.
    if (e || req.client->gone()) co_return;
    shared = std::move(r);
  }
  const metrics::GatherResult& gathered = *shared;

  // Any gathering error turns the whole answer into a 500 text body; no partial metrics are sent.
  if (!gathered.errors.empty()) {
    count.status = 500;
    // Built outside the co_await: g++ 12 miscompiles braced temporaries in its operand.
    Headers headers = errorHeaders();
    std::string text = errorPrefix + metrics::gatherErrorText(gathered.errors) + "\n";
    co_await out.send(500, std::move(headers), std::move(text));
    co_return;
  }

  metrics::Negotiated format = metrics::negotiateFormat(req.accept);
  std::vector<std::string_view> encodingLines(req.acceptEncoding.begin(), req.acceptEncoding.end());
  metrics::Encoding encoding = metrics::negotiateEncoding(encodingLines);
  Headers headers;
  headers.emplace_back("Content-Type", metrics::contentType(format));
  if (encoding == metrics::Encoding::Gzip) headers.emplace_back("Content-Encoding", "gzip");

  // A HEAD request stops after the headers; a false from start() means the headers did not reach
  // the connection, so nothing more is written.
  if (!co_await out.start(200, std::move(headers)) || req.head) co_return;

  // Sent part by part. A request that reads the result alone streams it, each part freed once
  // sent; requests that read one result at once share its encoded parts, made once for all.
  const bool sharedResult = shared.use_count() > 1;
  metrics::BodyReader body(std::move(shared), format.format, encoding, sharedResult);
  while (auto part = body.next()) {
    // A part that does not reach the connection abandons the answer, and finish() is then never
    // called.
    if (!co_await out.write(*part)) co_return;
  }
  co_await out.finish();
}

}  // namespace kelvo::app
