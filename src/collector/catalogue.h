// The metric catalogue: every exported OSD family follows from one row of these tables, and each
// row of a `Catalogue` owns the descriptors of its families.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "adminsock/records.h"
#include "metrics/metric.h"

namespace kelvo::collector {

struct HistogramSpec {
  std::string_view key;       // short operation code
  std::string_view dumpName;  // name inside the "osd" object of "perf histogram dump"
  std::string_view latencyName;
  std::string_view latencyHelp;
  std::string_view sizeName;
  std::string_view sizeHelp;
  // The latency histogram per request size class, served only when asked for.
  std::string_view latencyBySizeName;
  std::string_view latencyBySizeHelp;
};

struct BluestoreSpec {
  std::string_view key;  // counter name inside the "bluestore" object of "perf dump"
  // The name under which newer releases report the same count (empty: none). Read only when
  // `key` is absent from the answer.
  std::string_view newerKey;
  std::string_view name;  // stem of the exported name
  std::string_view help;
};

extern const std::array<HistogramSpec, 3> histogramSpecs;
extern const std::array<BluestoreSpec, 5> bluestoreCounterSpecs;
extern const std::array<BluestoreSpec, 9> bluestoreLatencySpecs;

// The raw value of a BlueStore row in a "bluestore" section: the catalogued key, else the newer
// key; nullptr when neither is there. `usedKey` names the key read.
const std::string* findBluestoreValue(const adminsock::BluestoreSection& section,
                                      const BluestoreSpec& row, std::string_view& usedKey);

// A histogram row and its families: two, and the latency by size class when asked for.
struct HistogramRow {
  const HistogramSpec& entry;  // its line of the catalogue table
  metrics::Desc latency;
  metrics::Desc size;
  metrics::Desc latencyBySize;  // labels ceph_daemon, host, size_le
};

// A BlueStore counter row and its family.
struct CounterRow {
  const BluestoreSpec& entry;
  metrics::Desc total;
};

// A BlueStore latency row and its two families.
struct LatencyRow {
  const BluestoreSpec& entry;
  metrics::Desc sum;
  metrics::Desc count;
};

// The descriptors of every OSD family, built once from the tables above. Samples point at these
// descriptors, so a catalogue neither moves nor copies.
class Catalogue {
 public:
  // `latencyBySize`: the by-size latency families are served (and described) too.
  explicit Catalogue(bool latencyBySize = false);
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  const std::vector<HistogramRow>& histograms() const { return histograms_; }
  const std::vector<CounterRow>& counters() const { return counters_; }
  const std::vector<LatencyRow>& latencies() const { return latencies_; }
  const metrics::Desc& scrapeSuccess() const { return scrapeSuccess_; }
  const metrics::Desc& scrapeDuration() const { return scrapeDuration_; }
  bool latencyBySize() const { return latencyBySize_; }

  // In groups: latency and size histograms (and the by-size latency histograms when served),
  // counters, latency sums, latency counts, then the scrape success and duration.
  void describe(std::vector<const metrics::Desc*>& out) const;
  // How many OSD families the tables give.
  size_t familyCount() const;

 private:
  std::vector<HistogramRow> histograms_;
  std::vector<CounterRow> counters_;
  std::vector<LatencyRow> latencies_;
  metrics::Desc scrapeSuccess_;
  metrics::Desc scrapeDuration_;
  bool latencyBySize_;
};

}  // namespace kelvo::collector
