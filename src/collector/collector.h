// The collector: scrapes every OSD found in the socket directory on each gather.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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
  std::string sockDir_;
  std::chrono::nanoseconds timeout_;
  int64_t parallel_;
  std::string hostname_;
  Catalogue catalogue_;
};

std::shared_ptr<Collector> newCollector(std::string sockDir, std::chrono::nanoseconds timeout,
                                        int64_t parallel, std::string hostname,
                                        bool latencyBySize = false);

}  // namespace kelvo::collector
