// Collectors, the metric sink of one gather, and the registry that gathers, checks and sorts.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "metrics/metric.h"

namespace kelvo::metrics {

// Where the samples of one gather go. Any number of tasks may send at once.
class MetricSink {
 public:
  void send(Metric m);
  // A collector's way to report a failure: the gather fails with this error.
  void sendError(Error e);
  // Arrival order is kept.
  std::vector<Result<Metric>> take();

 private:
  std::mutex mu_;
  std::vector<Result<Metric>> samples_;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Every descriptor this collector can send, each once.
  virtual void describe(std::vector<const Desc*>& out) const = 0;
  // One gather: must not finish before its last sample is in the sink. Runs on a strand of its
  // own; it may start tasks on the same strand.
  virtual boost::asio::awaitable<void> collect(MetricSink& sink) = 0;
};

struct GatherResult {
  std::vector<MetricFamily> families;  // sorted by name, samples sorted by label values
  std::vector<Error> errors;           // in the order found; any error fails the gather
};

// Files samples (in arrival order) into families, checks each, drops empty families and sorts.
GatherResult buildFamilies(std::vector<Result<Metric>> samples);

// The error text of a failed gather: the single message, or "%d error(s) occurred:" followed by
// "\n* %s" per error.
std::string gatherErrorText(const std::vector<Error>& errors);

class Registry {
 public:
  // Accepted when every descriptor is valid and none of its family names is registered already.
  Result<void> registerCollector(std::shared_ptr<Collector> c);

  // Runs collect() of every registered collector at once, each on a strand of its own, waits
  // for all of them, then checks and sorts.
  boost::asio::awaitable<GatherResult> gather();

 private:
  std::shared_mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::string> names_;
};

}  // namespace kelvo::metrics
