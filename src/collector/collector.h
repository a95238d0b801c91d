// The collector: scrapes every OSD found in the socket directory on each gather.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adminsock/records.h"
#include "collector/catalogue.h"
#include "metrics/registry.h"

namespace kelvo::collector {

class Collector final : public metrics::Collector {
 public:
  // `hostname` is the value of every sample's host label. `latencyBySize` adds the latency
  // histograms per request size class.
  Collector(std::string sockDir, std::chrono::nanoseconds timeout, int64_t parallel,
            std::string hostname, bool latencyBySize = false);

  void describe(std::vector<const metrics::Desc*>& out) const override;
  boost::asio::awaitable<void> collect(metrics::MetricSink& sink) override;

  // The scrape of one OSD; public for tests.
  boost::asio::awaitable<void> scrapeOSD(metrics::MetricSink& sink, std::string id,
                                         std::string path);
  void emitHistogram(metrics::MetricSink& sink, const adminsock::Histogram& h,
                     const HistogramRow& row, std::string_view daemon) const;
  void emitBluestore(metrics::MetricSink& sink, const adminsock::BluestoreSection& section,
                     std::string_view daemon) const;

  const Catalogue& catalogue() const { return catalogue_; }

 private:
  // The samples and the log line of an OSD whose scrape has not ended by a request's deadline.
  void standIn(metrics::MetricSink& out, const std::string& daemon, int64_t startedNs,
               std::chrono::steady_clock::time_point deadline) const;
  void sendStatus(metrics::MetricSink& sink, const std::string& daemon, bool ok,
                  int64_t elapsedNs) const;
  // Logs when the socket directory turns unreadable (with the system's reason) or readable
  // again: once per change, not on every scrape.
  void reportSocketDir();

  std::string sockDir_;
  std::chrono::nanoseconds timeout_;
  int64_t parallel_;
  std::string hostname_;
  Catalogue catalogue_;
  std::mutex dirMu_;
  std::string dirError_;  // why the socket directory could not be read last time; "" if it could
};

std::shared_ptr<Collector> newCollector(std::string sockDir, std::chrono::nanoseconds timeout,
                                        int64_t parallel, std::string hostname,
                                        bool latencyBySize = false);

}  // namespace kelvo::collector
