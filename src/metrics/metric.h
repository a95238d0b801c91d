// The metrics data model: descriptors, constant samples and families. Knows nothing of Ceph or
// HTTP.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kelvo::metrics {

enum class MetricType { Counter, Gauge, Summary, Untyped, Histogram };

// "counter", "gauge", "summary", "untyped" or "histogram", as the text format writes it.
std::string_view typeName(MetricType t);

// The identity of one family: name, help text and variable label names. A fault in a name is
// kept inside the descriptor and reported when it is registered or used.
class Desc {
 public:
  Desc(std::string name, std::string help, std::vector<std::string> labelNames);

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& labelNames() const { return labelNames_; }
  // Set when the name or a label name is invalid or a label name repeats.
  const std::optional<Error>& error() const { return error_; }

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> labelNames_;
  std::optional<Error> error_;
};

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

struct Bucket {
  double upperBound = 0;
  uint64_t cumulativeCount = 0;
  bool operator==(const Bucket&) const = default;
};

struct Quantile {
  double quantile = 0;
  double value = 0;
  bool operator==(const Quantile&) const = default;
};

// One sample (one series of a family). `desc` must outlive the sample; descriptors live as long
// as the collector that owns them.
struct Metric {
  const Desc* desc = nullptr;
  MetricType type = MetricType::Untyped;
  std::vector<LabelPair> labels;    // sorted by name
  double value = 0;                 // counter, gauge, untyped
  uint64_t sampleCount = 0;         // histogram, summary
  double sampleSum = 0;             // histogram, summary
  std::vector<Bucket> buckets;      // histogram: ascending upper bounds, never +Inf
  std::vector<Quantile> quantiles;  // summary
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::Untyped;
  std::vector<Metric> metrics;
};

// A counter, gauge or untyped sample. Refused when the descriptor is invalid, the number of
// label values differs from the descriptor's label names, or a value is not valid UTF-8
// ("label value %q is not valid UTF-8").
Result<Metric> newConstMetric(const Desc& desc, MetricType type, double value,
                              std::vector<std::string> labelValues);

// A histogram sample from a total count, a sum and upper bound -> cumulative count. The buckets
// are taken as they are: neither their order nor their monotony is examined.
Result<Metric> newConstHistogram(const Desc& desc, uint64_t count, double sum,
                                 const std::map<double, uint64_t>& buckets,
                                 std::vector<std::string> labelValues);

// Classic Prometheus names: [a-zA-Z_:][a-zA-Z0-9_:]* and [a-zA-Z_][a-zA-Z0-9_]*.
bool isValidMetricName(std::string_view name);
bool isValidLabelName(std::string_view name);
// A valid label name that is not reserved for the scraper's own use (starting with "__").
bool isUsableLabelName(std::string_view name);

}  // namespace kelvo::metrics
