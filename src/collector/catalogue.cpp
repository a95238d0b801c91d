#include "collector/catalogue.h"

#include <string>

namespace kelvo::collector {

const std::array<HistogramSpec, 3> histogramSpecs = {{
    {"w", "op_w_latency_in_bytes_histogram", "ceph_osd_op_w_latency_seconds",
     "Latency of client write operations including queue time, in seconds",
     "ceph_osd_op_w_size_bytes", "Size of client write operations in bytes",
     "ceph_osd_op_w_latency_by_size_seconds",
     "Latency of client write operations including queue time, in seconds, of the request size "
     "class whose upper bound is size_le bytes"},
    {"r", "op_r_latency_out_bytes_histogram", "ceph_osd_op_r_latency_seconds",
     "Latency of client read operations including queue time, in seconds",
     "ceph_osd_op_r_size_bytes", "Size of client read operations (bytes returned) in bytes",
     "ceph_osd_op_r_latency_by_size_seconds",
     "Latency of client read operations including queue time, in seconds, of the size class "
     "(bytes returned) whose upper bound is size_le bytes"},
    {"rw", "op_rw_latency_in_bytes_histogram", "ceph_osd_op_rw_latency_seconds",
     "Latency of client read-modify-write operations including queue time, in seconds",
     "ceph_osd_op_rw_size_bytes", "Size of client read-modify-write operations in bytes",
     "ceph_osd_op_rw_latency_by_size_seconds",
     "Latency of client read-modify-write operations including queue time, in seconds, of the "
     "request size class whose upper bound is size_le bytes"},
}};

// Renamed counters. Ceph 16.2 counts deferred writes twice, and newer releases (18.2, 20.2) keep
// both counts under new names. Which new name carries which old count follows from where BlueStore
// increments them, not from the descriptions, which on 16.2 read the other way round:
// - `bluestore_write_deferred` ("Total deferred writes submitted") and its bytes are incremented
//   where a write is turned into a deferred op of its transaction (`_do_write_small`): that is
//   what 18.2+ call `issued_deferred_writes` ("Total deferred writes issued"), incremented at the
//   same step (20.2: where `Writer::_schedule_io` makes the deferred op).
// - `deferred_write_ops` ("Sum for deferred write op") and `deferred_write_bytes` are incremented
//   in `_deferred_submit_unlock`, right before the batched deferred IO goes to the disk
//   (`aio_write`): that is `submitted_deferred_writes` ("Total deferred writes submitted to
//   disk") and its bytes on 18.2+.
// - `bluestore_write_big_deferred` lost its prefix: `write_big_deferred` ("Big overwrites using
//   deferred"), incremented in `_do_write_big` as before.
// A probe of ten aligned 4 KiB overwrites agrees: on 16.2 `bluestore_write_deferred` rose at once
// and `deferred_write_ops` some 8 s later (the deferred batch), on 18.2 and 20.2 `issued_` rose
// at once and `submitted_` later. The catalogued key wins when both are present.
const std::array<BluestoreSpec, 5> bluestoreCounterSpecs = {{
    {"deferred_write_ops", "submitted_deferred_writes", "ceph_osd_bluestore_deferred_write_ops",
     "BlueStore deferred-write operations (writes routed through the SSD WAL fast path)"},
    {"deferred_write_bytes", "submitted_deferred_write_bytes",
     "ceph_osd_bluestore_deferred_write_bytes",
     "BlueStore deferred-write bytes routed through the SSD WAL fast path"},
    {"bluestore_write_deferred", "issued_deferred_writes", "ceph_osd_bluestore_write_deferred",
     "BlueStore write transactions taking the deferred path (alternative counter, includes "
     "replica subops)"},
    {"bluestore_write_deferred_bytes", "issued_deferred_write_bytes",
     "ceph_osd_bluestore_write_deferred_bytes",
     "BlueStore deferred-write bytes (alternative counter, includes replica subops)"},
    {"bluestore_write_big_deferred", "write_big_deferred", "ceph_osd_bluestore_write_big_deferred",
     "BlueStore large writes that took the deferred path despite exceeding "
     "bluestore_prefer_deferred_size"},
}};

// "state_kv_commiting_lat" is spelled with one "t" because that is the name the OSD reports;
// the exported name is spelled correctly. The nine keys are the same on 16.2, 18.2 and 20.2.
const std::array<BluestoreSpec, 9> bluestoreLatencySpecs = {{
    {"kv_sync_lat", "", "ceph_osd_bluestore_kv_sync_seconds",
     "BlueStore RocksDB kv-sync (fsync) latency. Gates the client ack for deferred writes."},
    {"kv_commit_lat", "", "ceph_osd_bluestore_kv_commit_seconds",
     "BlueStore RocksDB kv-commit latency."},
    {"kv_flush_lat", "", "ceph_osd_bluestore_kv_flush_seconds", "BlueStore RocksDB kv-flush latency."},
    {"kv_final_lat", "", "ceph_osd_bluestore_kv_final_seconds", "BlueStore kv-final phase latency."},
    {"state_kv_queued_lat", "", "ceph_osd_bluestore_state_kv_queued_seconds",
     "BlueStore op-state time spent queued waiting for kv commit."},
    {"state_kv_commiting_lat", "", "ceph_osd_bluestore_state_kv_committing_seconds",
     "BlueStore op-state time spent in the kv-committing phase."},
    {"state_deferred_queued_lat", "", "ceph_osd_bluestore_state_deferred_queued_seconds",
     "BlueStore op-state time deferred writes spent queued before HDD flush. Backpressure "
     "indicator."},
    {"state_deferred_aio_wait_lat", "", "ceph_osd_bluestore_state_deferred_aio_wait_seconds",
     "BlueStore op-state time spent waiting for async deferred I/O (HDD seek + write) to "
     "complete."},
    {"state_deferred_cleanup_lat", "", "ceph_osd_bluestore_state_deferred_cleanup_seconds",
     "BlueStore op-state time spent in the deferred-write cleanup phase."},
}};

namespace {

constexpr std::string_view latSumHelpSuffix =
    " Cumulative sum of latency in seconds; pair with _count for averages via rate()/rate().";
constexpr std::string_view latCountHelpSuffix = " Total observation count.";

metrics::Desc makeDesc(std::string_view name, std::string_view suffix, std::string_view help,
                       std::string_view helpSuffix) {
  return metrics::Desc(std::string(name) + std::string(suffix),
                       std::string(help) + std::string(helpSuffix), {"ceph_daemon", "host"});
}

}  // namespace

const std::string* findBluestoreValue(const adminsock::BluestoreSection& section,
                                      const BluestoreSpec& row, std::string_view& usedKey) {
  for (std::string_view key : {row.key, row.newerKey}) {
    if (key.empty()) continue;
    auto it = section.find(key);
    if (it != section.end()) {
      usedKey = key;
      return &it->second;
    }
  }
  return nullptr;
}

Catalogue::Catalogue(bool latencyBySize)
    : scrapeSuccess_(makeDesc("ceph_osd_perf_scrape_success", "",
                              "1 if the last perf histogram dump succeeded for this OSD, 0 otherwise",
                              "")),
      scrapeDuration_(makeDesc("ceph_osd_perf_scrape_duration_seconds", "",
                               "Duration of the last perf histogram dump for this OSD, in seconds",
                               "")),
      latencyBySize_(latencyBySize) {
  histograms_.reserve(histogramSpecs.size());
  for (const auto& s : histogramSpecs) {
    histograms_.push_back(
        {s, makeDesc(s.latencyName, "", s.latencyHelp, ""), makeDesc(s.sizeName, "", s.sizeHelp, ""),
         metrics::Desc(std::string(s.latencyBySizeName), std::string(s.latencyBySizeHelp),
                       {"ceph_daemon", "host", "size_le"})});
  }
  counters_.reserve(bluestoreCounterSpecs.size());
  for (const auto& s : bluestoreCounterSpecs) {
    counters_.push_back({s, makeDesc(s.name, "_total", s.help, "")});
  }
  latencies_.reserve(bluestoreLatencySpecs.size());
  for (const auto& s : bluestoreLatencySpecs) {
    latencies_.push_back({s, makeDesc(s.name, "_sum", s.help, latSumHelpSuffix),
                          makeDesc(s.name, "_count", s.help, latCountHelpSuffix)});
  }
}

void Catalogue::describe(std::vector<const metrics::Desc*>& out) const {
  for (const auto& r : histograms_) out.push_back(&r.latency);
  for (const auto& r : histograms_) out.push_back(&r.size);
  if (latencyBySize_) {
    for (const auto& r : histograms_) out.push_back(&r.latencyBySize);
  }
  for (const auto& r : counters_) out.push_back(&r.total);
  for (const auto& r : latencies_) out.push_back(&r.sum);
  for (const auto& r : latencies_) out.push_back(&r.count);
  out.push_back(&scrapeSuccess_);
  out.push_back(&scrapeDuration_);
}

size_t Catalogue::familyCount() const {
  return (latencyBySize_ ? 3 : 2) * histograms_.size() + counters_.size() + 2 * latencies_.size() +
         2;
}

}  // namespace kelvo::collector
