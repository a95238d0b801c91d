#include "collector/collector.h"

#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "adminsock/decode.h"
#include "adminsock/discovery.h"
#include "adminsock/exchange.h"
#include "collector/histogram.h"
#include "collector/seconds.h"
#include "common/log.h"
#include "common/task_group.h"

namespace kelvo::collector {
namespace {

constexpr std::string_view latSumHelpSuffix =
    " Cumulative sum of latency in seconds; pair with _count for averages via rate()/rate().";
constexpr std::string_view latCountHelpSuffix = " Total observation count.";

std::unique_ptr<metrics::Desc> makeDesc(std::string_view name, std::string_view suffix,
                                        std::string_view help, std::string_view helpSuffix) {
  return std::make_unique<metrics::Desc>(std::string(name) + std::string(suffix),
                                         std::string(help) + std::string(helpSuffix),
                                         std::vector<std::string>{"ceph_daemon", "host"});
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s.append(p);
  return s;
}

}  // namespace

Collector::Collector(std::string sockDir, int64_t timeoutNs, int64_t parallel, std::string hostname)
    : sockDir_(std::move(sockDir)),
      timeout_(timeoutNs),
      parallel_(parallel),
      hostname_(std::move(hostname)) {
  for (const auto& s : histogramSpecs) {
    latencyDescs_.emplace(s.key, makeDesc(s.latencyName, "", s.latencyHelp, ""));
    sizeDescs_.emplace(s.key, makeDesc(s.sizeName, "", s.sizeHelp, ""));
  }
  for (const auto& s : bluestoreCounterSpecs) {
    bluestoreCounterDescs_.emplace(s.key, makeDesc(s.name, "_total", s.help, ""));
  }
  for (const auto& s : bluestoreLatencySpecs) {
    bluestoreLatSumDescs_.emplace(s.key, makeDesc(s.name, "_sum", s.help, latSumHelpSuffix));
    bluestoreLatCntDescs_.emplace(s.key, makeDesc(s.name, "_count", s.help, latCountHelpSuffix));
  }
  scrapeOK_ = makeDesc("ceph_osd_perf_scrape_success", "",
                       "1 if the last perf histogram dump succeeded for this OSD, 0 otherwise", "");
  scrapeDuration_ =
      makeDesc("ceph_osd_perf_scrape_duration_seconds", "",
               "Duration of the last perf histogram dump for this OSD, in seconds", "");
}

std::shared_ptr<Collector> newCollector(std::string sockDir, int64_t timeoutNs, int64_t parallel,
                                        std::string hostname) {
  return std::make_shared<Collector>(std::move(sockDir), timeoutNs, parallel, std::move(hostname));
}

void Collector::describe(std::vector<const metrics::Desc*>& out) const {
  for (const DescMap* m : {&latencyDescs_, &sizeDescs_, &bluestoreCounterDescs_,
                           &bluestoreLatSumDescs_, &bluestoreLatCntDescs_}) {
    for (const auto& [key, desc] : *m) out.push_back(desc.get());
  }
  out.push_back(scrapeOK_.get());
  out.push_back(scrapeDuration_.get());
}

boost::asio::awaitable<void> Collector::collect(metrics::MetricSink& sink) {
  auto osds = adminsock::discoverOSDs(sockDir_);
  if (!osds) {
    log::line("OSD discovery failed: " + osds.error().message());
    co_return;
  }
  if (osds->empty()) co_return;
  // The group's counters live on this call's strand; a parallel below 1 is taken as 1.
  TaskGroup group(co_await boost::asio::this_coro::executor, parallel_);
  for (const auto& osd : *osds) co_await group.spawn(scrapeOSD(sink, osd.ID, osd.Path));
  co_await group.wait();
}

boost::asio::awaitable<void> Collector::scrapeOSD(metrics::MetricSink& sink, std::string id,
                                                  std::string path) {
  const std::string daemon = "osd." + id;
  const auto start = std::chrono::steady_clock::now();
  auto dump = co_await adminsock::dumpOSD(path, timeout_);
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  if (!dump) log::line(concat({"scrape ", daemon, " failed: ", dump.error().message()}));

  // A refused status sample can only come from a host name that is not valid UTF-8; the gather
  // reports it rather than leaving the OSD silently without status.
  auto sendGauge = [&](const metrics::Desc& desc, double value) {
    auto m = metrics::newConstMetric(desc, metrics::MetricType::Gauge, value, {daemon, hostname_});
    if (m) {
      sink.send(std::move(*m));
    } else {
      sink.sendError(std::move(m.error()));
    }
  };
  sendGauge(*scrapeOK_, dump ? 1 : 0);
  sendGauge(*scrapeDuration_, nanosToSeconds(elapsed));
  if (!dump) co_return;

  for (const auto& row : histogramSpecs) {
    auto it = dump->find(row.dumpName);
    if (it != dump->end()) emitHistogram(sink, it->second, row, daemon);
  }

  auto section = co_await adminsock::dumpBluestore(path, timeout_);
  if (!section) {
    log::line(concat({"bluestore dump for ", daemon, " failed: ", section.error().message()}));
    co_return;
  }
  emitBluestore(sink, *section, daemon);
}

void Collector::emitHistogram(metrics::MetricSink& sink, const adminsock::Histogram& h,
                              const HistogramSpec& row, std::string_view daemon) const {
  const int64_t sizePos = findAxis(h.Axes, "size");
  if (sizePos < 0) return;
  const int64_t latPos = findAxis(h.Axes, "latency");
  if (latPos < 0) return;

  auto emit = [&](const metrics::Desc& desc, std::string_view name, int64_t pos, double factor) {
    const adminsock::Axis& axis = h.Axes[static_cast<size_t>(pos)];
    PromHistogram p = convertToPromHistogram(axis.Ranges, marginalCounts(h, pos), factor);
    auto m = metrics::newConstHistogram(desc, p.count, p.sum, p.buckets,
                                        {std::string(daemon), hostname_});
    if (m) {
      sink.send(std::move(*m));
    } else {
      log::line(concat({"emit ", name, " for ", daemon, ": ", m.error().message()}));
    }
  };
  emit(*latencyDescs_.find(row.key)->second, row.latencyName, latPos,
       latencyFactor(h.Axes[static_cast<size_t>(latPos)].QuantSize));
  emit(*sizeDescs_.find(row.key)->second, row.sizeName, sizePos, 1);
}

void Collector::emitBluestore(metrics::MetricSink& sink, const adminsock::BluestoreSection& section,
                              std::string_view daemon) const {
  auto sendCounter = [&](const metrics::Desc& desc, double value) {
    auto m = metrics::newConstMetric(desc, metrics::MetricType::Counter, value,
                                     {std::string(daemon), hostname_});
    if (m) {
      sink.send(std::move(*m));
    } else {
      sink.sendError(std::move(m.error()));
    }
  };
  auto logDecode = [&](std::string_view key, const Error& e) {
    log::line(concat({"decode ", key, " for ", daemon, ": ", e.message()}));
  };

  for (const auto& row : bluestoreCounterSpecs) {
    auto it = section.find(row.key);
    if (it == section.end()) continue;
    auto v = adminsock::decodeCounterValue(it->second);
    if (!v) {
      logDecode(row.key, v.error());
      continue;
    }
    sendCounter(*bluestoreCounterDescs_.find(row.key)->second, *v);
  }
  for (const auto& row : bluestoreLatencySpecs) {
    auto it = section.find(row.key);
    if (it == section.end()) continue;
    auto v = adminsock::decodeLatencyValue(it->second);
    if (!v) {
      logDecode(row.key, v.error());
      continue;
    }
    sendCounter(*bluestoreLatSumDescs_.find(row.key)->second, v->Sum);
    // Nearest double, ties to even: counts above 2^53 lose their low bits.
    sendCounter(*bluestoreLatCntDescs_.find(row.key)->second, static_cast<double>(v->AvgCount));
  }
}

}  // namespace kelvo::collector
