// Collectors, the metric sink of one gather, and the registry that gathers, checks and sorts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "metrics/metric.h"

namespace kelvo::metrics {

// Where the samples of one gather go. Any number of tasks may send at once.
class MetricSink {
 public:
  using Clock = std::chrono::steady_clock;
  // Makes, into `out`, the samples that stand for a part not ended by a request's `deadline`.
  using StandIn = std::function<void(MetricSink& out, Clock::time_point deadline)>;

  void send(Metric m);
  // A collector's way to report a failure: the gather fails with this error.
  void sendError(Error e);

  // Opens a part of the gather: a unit of work (one OSD, say) whose samples count once it has
  // ended. The part is a sink of its own, valid as long as this one. A request whose deadline
  // comes before the part ends gets what `standIn` makes in its place.
  MetricSink& openPart(StandIn standIn);
  // Ends a part opened here: its samples are complete.
  void endPart(MetricSink& part);

  // Every sample: those sent here in arrival order, then those of each part in opening order.
  std::vector<Result<Metric>> take();
  // The samples as a request whose deadline has come sees them: those sent here, those of the
  // ended parts, and the stand-ins of the others. Nothing is taken away.
  std::vector<Result<Metric>> snapshot(Clock::time_point deadline);

 private:
  struct Part {
    std::unique_ptr<MetricSink> sink;
    StandIn standIn;
    bool ended = false;
  };

  std::mutex mu_;
  std::vector<Result<Metric>> samples_;
  std::vector<Part> parts_;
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

struct SharedBodies;  // body_reader.h

struct GatherResult {
  std::vector<MetricFamily> families;  // sorted by name, samples sorted by label values
  std::vector<Error> errors;           // in the order found; any error fails the gather
  // The encoded bodies the requests reading this result share; set by buildFamilies.
  std::shared_ptr<SharedBodies> bodies;
};

// Files samples (in arrival order) into families, checks each, drops empty families and sorts.
GatherResult buildFamilies(std::vector<Result<Metric>> samples);

// The error text of a failed gather: the single message, or "%d error(s) occurred:" followed by
// "\n* %s" per error.
std::string gatherErrorText(const std::vector<Error>& errors);

class Registry {
 public:
  using Clock = std::chrono::steady_clock;

  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Accepted when every descriptor is valid and none of its family names is registered already.
  Result<void> registerCollector(std::shared_ptr<Collector> c);

  // The families for one request. A gather runs collect() of every registered collector at once,
  // each on a strand of its own, then checks and sorts. A request that comes while a gather runs
  // joins it; one that comes after it has ended starts a new one: nothing is kept. A request
  // whose `deadline` comes first gets, at that moment, the samples there are with the stand-ins
  // of the parts still running, checked and sorted for it alone. Cancelling the awaiting
  // coroutine leaves the gather; one left by every request is cancelled.
  boost::asio::awaitable<std::shared_ptr<const GatherResult>> gather(
      Clock::time_point deadline = Clock::time_point::max());

 private:
  struct Shared;
  struct Waiter;
  std::shared_ptr<Shared> join(const std::shared_ptr<Waiter>& w,
                               const boost::asio::any_io_executor& ex);
  void leave(const std::shared_ptr<Shared>& g, const std::shared_ptr<Waiter>& w);

  std::shared_mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::string> names_;
  std::mutex gatherMu_;
  std::shared_ptr<Shared> running_;  // the gather new requests join, if any
};

}  // namespace kelvo::metrics
