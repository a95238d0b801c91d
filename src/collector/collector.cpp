/*
 * Gathers OSD metrics. Each collect() discovers the admin sockets, opens one part of the sink per
 * OSD, and scrapes the OSDs through a TaskGroup limited to `parallel_` tasks. A scrape dumps the
 * perf histograms and sends the status gauges and histogram families. It then dumps the BlueStore
 * section and sends its counters and latencies, all into that OSD's part, which it ends on the way
 * out. When the gather's deadline comes first, the part is filled through standIn() with a failed
 * status. The socket directory's readability is logged only when it changes.
 */
#include "collector/collector.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "adminsock/decode.h"
#include "adminsock/discovery.h"
#include "adminsock/exchange.h"
#include "collector/histogram.h"
#include "collector/seconds.h"
#include "common/log.h"
#include "common/task_group.h"
#include "common/text.h"
#include "metrics/text_format.h"

namespace kelvo::collector {
namespace {

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s.append(p);
  return s;
}

}  // namespace

Collector::Collector(std::string sockDir, std::chrono::nanoseconds timeout, int64_t parallel,
                     std::string hostname, bool latencyBySize)
    : sockDir_(std::move(sockDir)),
      timeout_(timeout),
      parallel_(parallel),
      hostname_(std::move(hostname)),
      catalogue_(latencyBySize) {}

std::shared_ptr<Collector> newCollector(std::string sockDir, std::chrono::nanoseconds timeout,
                                        int64_t parallel, std::string hostname,
                                        bool latencyBySize) {
  return std::make_shared<Collector>(std::move(sockDir), timeout, parallel, std::move(hostname),
                                     latencyBySize);
}

// A path holding *, ?, [ or a backslash is a pattern and is skipped; an empty path means the
// current directory. The errno text gets a lower-case first letter, so "No such file or directory"
// becomes "no such file or directory".
void Collector::reportSocketDir() {
  // A directory pattern is matched, not opened; its directories are not checked here.
  if (sockDir_.find_first_of("*?[\\") != std::string::npos) return;
  const std::string dir = sockDir_.empty() ? "." : sockDir_;
  std::string why;
  if (DIR* d = ::opendir(dir.c_str())) {
    ::closedir(d);
  } else {
    why = std::generic_category().message(errno);
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z')
      why[0] = static_cast<char>(why[0] - 'A' + 'a');
  }
  std::lock_guard lock(dirMu_);
  // Only changes are logged: a failure when it begins or its reason changes, and one line when the
  // directory can be read again. Repeats are silent. The comparison and update happen under
  // dirMu_.
  if (why == dirError_) return;
  dirError_ = why;
  if (why.empty()) {
    log::line("socket directory " + quote(dir) + " can be read again");
  } else {
    log::line("cannot read socket directory " + quote(dir) + ": " + why);
  }
}

void Collector::describe(std::vector<const metrics::Desc*>& out) const {
  catalogue_.describe(out);
}

boost::asio::awaitable<void> Collector::collect(metrics::MetricSink& sink) {
  auto osds = adminsock::discoverOSDs(sockDir_);
  // On a discovery error no part is opened, so this gather has no status samples for any OSD.
  if (!osds) {
    log::line("OSD discovery failed: " + osds.error().message());
    co_return;
  }
  reportSocketDir();
  if (osds->empty()) co_return;

  // Every OSD is a part of the gather from the start, so that a request whose deadline comes
  // first reports the OSDs still waiting for a slot as well as those being scraped.
  struct Scrape {
    const adminsock::OsdSocket* osd;
    metrics::MetricSink* part;
    std::shared_ptr<std::atomic<int64_t>> started;  // steady clock, ns; 0 before the scrape
  };
  std::vector<Scrape> scrapes;
  scrapes.reserve(osds->size());
  for (const auto& osd : *osds) {
    auto started = std::make_shared<std::atomic<int64_t>>(0);
    metrics::MetricSink& part = sink.openPart(
        [this, daemon = "osd." + osd.ID, started](metrics::MetricSink& out,
                                                  std::chrono::steady_clock::time_point deadline) {
          standIn(out, daemon, started->load(), deadline);
        });
    scrapes.push_back(Scrape{&osd, &part, std::move(started)});
  }

  // The group's counters live on this call's strand; a parallel below 1 is taken as 1.
  TaskGroup group(co_await boost::asio::this_coro::executor, parallel_);
  for (const Scrape& s : scrapes) {
    // Captureless, with the Scrape taken by value, so the coroutine frame holds its own copies. It
    // holds no references into a lambda object that may already be gone.
    auto task = [](Collector& c, metrics::MetricSink& sink,
                   Scrape s) -> boost::asio::awaitable<void> {
      // Stored as a steady clock count, the same clock as the deadline that standIn compares it
      // with.
      s.started->store(std::chrono::steady_clock::now().time_since_epoch().count());
      // The destructor ends the part however the scrape leaves: normal return, early return on
      // cancellation, or exception.
      struct End {
        metrics::MetricSink& sink;
        metrics::MetricSink& part;
        ~End() { sink.endPart(part); }
      } end{sink, *s.part};
      co_await c.scrapeOSD(*s.part, s.osd->ID, s.osd->Path);
    };
    // A false from spawn stops launching, and wait() below still awaits the tasks already spawned.
    if (!co_await group.spawn(task(*this, sink, s), "scrape osd." + s.osd->ID)) break;
  }
  co_await group.wait();
}

void Collector::standIn(metrics::MetricSink& out, const std::string& daemon, int64_t startedNs,
                        std::chrono::steady_clock::time_point deadline) const {
  log::line(concat({"scrape ", daemon,
                    " failed: deadline exceeded: no answer within the scrape's time budget"}));
  // Elapsed runs from the scrape's start to the deadline, clamped at 0. A scrape started at 1.2 s
  // that misses a 5 s deadline gives 3.8 s; one never started gives 0.
  int64_t elapsed = 0;
  if (startedNs != 0)
    elapsed = std::max<int64_t>(0, deadline.time_since_epoch().count() - startedNs);
  sendStatus(out, daemon, false, elapsed);
}

void Collector::sendStatus(metrics::MetricSink& sink, const std::string& daemon, bool ok,
                           int64_t elapsedNs) const {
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
  // Both gauges carry the daemon and host labels, with success as 1 or 0.
  sendGauge(catalogue_.scrapeSuccess(), ok ? 1 : 0);
  sendGauge(catalogue_.scrapeDuration(), nanosToSeconds(elapsedNs));
}

boost::asio::awaitable<void> Collector::scrapeOSD(metrics::MetricSink& sink, std::string id,
                                                  std::string path) {
  const std::string daemon = "osd." + id;
  const auto start = std::chrono::steady_clock::now();
  auto dump = co_await adminsock::dumpOSD(path, timeout_);
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  // A gather cancelled because nobody waits for it any more reports nothing.
  const auto afterDump = co_await boost::asio::this_coro::cancellation_state;
  // Checked after the dump, so a cancelled gather sends neither the status nor the failure line,
  // even when the dump failed.
  if (afterDump.cancelled() != boost::asio::cancellation_type::none) co_return;
  if (!dump) log::line(concat({"scrape ", daemon, " failed: ", dump.error().message()}));
  sendStatus(sink, daemon, dump.has_value(), elapsed);
  // A failed dump still sends success 0 with its measured time, then skips the histograms and the
  // BlueStore dump.
  if (!dump) co_return;

  for (const auto& row : catalogue_.histograms()) {
    auto it = dump->find(row.entry.dumpName);
    // Histograms the OSD does not report are skipped without a log line.
    if (it != dump->end()) emitHistogram(sink, it->second, row, daemon);
  }

  // The BlueStore dump runs only after a successful histogram dump. Its failure is logged but
  // leaves the status already sent at 1.
  auto section = co_await adminsock::dumpBluestore(path, timeout_);
  const auto afterBluestore = co_await boost::asio::this_coro::cancellation_state;
  if (afterBluestore.cancelled() != boost::asio::cancellation_type::none) co_return;
  if (!section) {
    log::line(concat({"bluestore dump for ", daemon, " failed: ", section.error().message()}));
    co_return;
  }
  emitBluestore(sink, *section, daemon);
}

void Collector::emitHistogram(metrics::MetricSink& sink, const adminsock::Histogram& h,
                              const HistogramRow& row, std::string_view daemon) const {
  const int64_t sizePos = findAxis(h.Axes, "size");
  // Both a size and a latency axis are needed; without either, the histogram is dropped without a
  // log line.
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
      // Refused status and BlueStore samples go to the sink as errors, but a refused histogram is
      // only logged.
      log::line(concat({"emit ", name, " for ", daemon, ": ", m.error().message()}));
    }
  };
  // Only the latency axis is scaled, by a factor from its quantum size; the size axis keeps factor
  // 1.
  const double factor = latencyFactor(h.Axes[static_cast<size_t>(latPos)].QuantSize);
  emit(row.latency, row.entry.latencyName, latPos, factor);
  emit(row.size, row.entry.sizeName, sizePos, 1);
  if (!catalogue_.latencyBySize()) return;

  // One series per size class, its size_le written as the size histogram writes its bounds.
  for (SizeClassHistogram& c : convertBySizeClass(h, latPos, sizePos, factor)) {
    std::string sizeLe;
    metrics::appendNumber(sizeLe, c.sizeLe);
    auto m = metrics::newConstHistogram(row.latencyBySize, c.latency.count, c.latency.sum,
                                        c.latency.buckets,
                                        {std::string(daemon), hostname_, std::move(sizeLe)});
    if (m) {
      sink.send(std::move(*m));
    } else {
      log::line(concat(
          {"emit ", row.entry.latencyBySizeName, " for ", daemon, ": ", m.error().message()}));
    }
  }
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

  // Counters and latencies are read by the same rules whichever key of a row the OSD reports.
  for (const auto& row : catalogue_.counters()) {
    std::string_view key;
    const std::string* raw = findBluestoreValue(section, row.entry, key);
    // A row whose keys are both absent sends nothing. A decode failure is logged under the key
    // actually read, whether the old or the new name.
    if (raw == nullptr) continue;
    auto v = adminsock::decodeCounterValue(*raw);
    if (!v) {
      logDecode(key, v.error());
      continue;
    }
    sendCounter(row.total, *v);
  }
  for (const auto& row : catalogue_.latencies()) {
    std::string_view key;
    const std::string* raw = findBluestoreValue(section, row.entry, key);
    if (raw == nullptr) continue;
    auto v = adminsock::decodeLatencyValue(*raw);
    if (!v) {
      logDecode(key, v.error());
      continue;
    }
    // `Sum` feeds the row's _sum counter and `AvgCount` its _count counter.
    sendCounter(row.sum, v->Sum);
    // Nearest double, ties to even: counts above 2^53 lose their low bits.
    sendCounter(row.count, static_cast<double>(v->AvgCount));
  }
}

}  // namespace kelvo::collector
