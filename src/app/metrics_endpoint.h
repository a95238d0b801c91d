// The "/metrics" endpoint: its own two families, and one metrics request from gather to the last
// byte of the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "app/idle_trim.h"
#include "common/error.h"
#include "metrics/registry.h"

namespace kelvo::app {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The connection side of one answer, provided by the HTTP server. Every call reports whether the
// bytes reached the connection; after a false the answer is abandoned.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // A whole answer whose body is known.
  virtual boost::asio::awaitable<bool> send(int status, Headers headers, std::string body) = 0;
  // A streamed answer: the status and headers, then body parts, then the end.
  virtual boost::asio::awaitable<bool> start(int status, Headers headers) = 0;
  virtual boost::asio::awaitable<bool> write(std::string_view part) = 0;
  virtual boost::asio::awaitable<bool> finish() = 0;
};

// The client of one request as its connection sees it while the answer is being made: the
// connection keeps reading, and when the client closes or resets it, gone() turns true and a
// cancellation of type terminal is emitted once on slot(). Used on the connection's executor,
// where the request is served.
class ClientPresence {
 public:
  bool gone() const { return gone_; }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  void markGone() {
    if (gone_) return;
    gone_ = true;
    signal_.emit(boost::asio::cancellation_type::terminal);
  }

 private:
  bool gone_ = false;
  boost::asio::cancellation_signal signal_;
};

// What the endpoint reads of a request.
struct MetricsRequest {
  std::string accept;                        // the first Accept header, "" when absent
  std::vector<std::string> acceptEncoding;   // every Accept-Encoding header, in order
  bool head = false;                         // headers only
  std::optional<std::string> scrapeTimeout;  // X-Prometheus-Scrape-Timeout-Seconds, as sent
  ClientPresence* client = nullptr;          // null when nobody watches the connection
};

// When the answer to a request with the scrape budget `budget` (the seconds of
// X-Prometheus-Scrape-Timeout-Seconds, as sent) must leave: the budget less a tenth of it, at most
// `answerMargin`, after `arrival`. The farthest time point when there is no usable budget.
inline constexpr std::chrono::milliseconds answerMargin{500};
std::chrono::steady_clock::time_point answerDeadline(std::chrono::steady_clock::time_point arrival,
                                                     const std::optional<std::string>& budget);

// Counts the endpoint's own work: requests in flight and answers by status code.
class EndpointCollector final : public metrics::Collector {
 public:
  EndpointCollector();

  void describe(std::vector<const metrics::Desc*>& out) const override;
  boost::asio::awaitable<void> collect(metrics::MetricSink& sink) override;

  void begin() { inFlight_.fetch_add(1, std::memory_order_relaxed); }
  // Ends a request answered with `status` (200 or 500; others are not counted).
  void end(int status);

 private:
  metrics::Desc inFlightDesc_;
  metrics::Desc requestsDesc_;
  std::atomic<int64_t> inFlight_{0};
  std::atomic<uint64_t> code200_{0};
  std::atomic<uint64_t> code500_{0};
  std::atomic<uint64_t> code503_{0};
};

class MetricsEndpoint {
 public:
  // Registers the endpoint families with `registry`, which must outlive the endpoint. Each
  // request holds off `trimmer`, when given, until its answer is written.
  static Result<std::shared_ptr<MetricsEndpoint>> make(
      metrics::Registry& registry, std::shared_ptr<IdleTrimmer> trimmer = nullptr);

  // Answers one request: gather (joining one that runs; by the request's deadline when it
  // carries a scrape budget; left when the client goes), then the gathering-error answer or the
  // families in the negotiated format and encoding, streamed in parts of about
  // metrics::BodyReader::partBytes.
  boost::asio::awaitable<void> serve(const MetricsRequest& req, ResponseStream& out) const;

  MetricsEndpoint(metrics::Registry& registry, std::shared_ptr<EndpointCollector> counts,
                  std::shared_ptr<IdleTrimmer> trimmer = nullptr)
      : registry_(registry), counts_(std::move(counts)), trimmer_(std::move(trimmer)) {}

 private:
  metrics::Registry& registry_;
  std::shared_ptr<EndpointCollector> counts_;
  std::shared_ptr<IdleTrimmer> trimmer_;
};

}  // namespace kelvo::app
