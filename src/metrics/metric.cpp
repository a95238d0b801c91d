/*
 * Validates names and builds constant samples for the data model. A Desc checks its metric name
 * and label names when it is constructed and keeps the first fault it finds rather than failing.
 * newConstMetric and newConstHistogram both go through makeLabelPairs. That helper reports the
 * descriptor's stored fault first, then checks the count and UTF-8 validity of the label values,
 * then pairs the values with the names, sorted by name. Error texts pass user strings through
 * quote, so invalid bytes appear escaped.
 */
#include "metrics/metric.h"

#include <algorithm>
#include <utility>

#include "common/text.h"

namespace kelvo::metrics {

// Untyped breaks out to the return after the switch, which also covers any value outside the enum.
std::string_view typeName(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Summary:
      return "summary";
    case MetricType::Histogram:
      return "histogram";
    case MetricType::Untyped:
      break;
  }
  return "untyped";
}
namespace {

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// {"a", "b"} gives ["a", "b"], each element escaped by quote.
std::string quotedList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote(values[i]);
  }
  out += "]";
  return out;
}

// The checks shared by both makers; on success, the label pairs sorted by name.
Result<std::vector<LabelPair>> makeLabelPairs(const Desc& desc,
                                              std::vector<std::string>& labelValues) {
  // The descriptor's own fault is reported before any count or value problem.
  if (desc.error()) return fail(*desc.error());
  const auto& names = desc.labelNames();
  if (labelValues.size() != names.size()) {
    // For two label names and the values {"x"}, this gives: expected 2 label values but got 1 in
    // ["x"].
    return fail("inconsistent label cardinality: expected " + std::to_string(names.size()) +
                " label values but got " + std::to_string(labelValues.size()) + " in " +
                quotedList(labelValues));
  }
  for (const auto& v : labelValues) {
    if (!isValidUtf8(v)) return fail("label value " + quote(v) + " is not valid UTF-8");
  }
  std::vector<LabelPair> pairs;
  pairs.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // The values are moved out of the caller's vector, the makers' by-value parameter, so its
    // elements are left moved-from.
    pairs.push_back(LabelPair{names[i], std::move(labelValues[i])});
  }
  // Usually already in order; stable_sort would allocate a buffer for every sample.
  if (!std::ranges::is_sorted(pairs, {}, &LabelPair::name)) {
    std::ranges::stable_sort(pairs, {}, &LabelPair::name);
  }
  return pairs;
}

}  // namespace

// Colons are allowed only here, not in label names. "a:b_1" passes; "1a" and "" fail.
bool isValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (isAsciiLetter(c) || c == '_' || c == ':') continue;
    if (i > 0 && isAsciiDigit(c)) continue;
    return false;
  }
  return true;
}

bool isValidLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (isAsciiLetter(c) || c == '_') continue;
    if (i > 0 && isAsciiDigit(c)) continue;
    return false;
  }
  return true;
}

// "__name__" is a valid label name but not a usable one.
bool isUsableLabelName(std::string_view name) {
  return isValidLabelName(name) && !name.starts_with("__");
}

// Checking stops at the first fault, so error_ holds at most one message. Each label name is
// compared with those before it. For {"a", "b", "a"}, index 2 finds "a" and records a duplicate.
Desc::Desc(std::string name, std::string help, std::vector<std::string> labelNames)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {
  if (!isValidMetricName(name_)) {
    error_ = Error(quote(name_) + " is not a valid metric name");
    return;
  }
  for (size_t i = 0; i < labelNames_.size(); ++i) {
    const auto& l = labelNames_[i];
    if (!isUsableLabelName(l)) {
      error_ = Error(quote(l) + " is not a valid label name for metric " + quote(name_));
      return;
    }
    if (std::find(labelNames_.begin(), labelNames_.begin() + i, l) != labelNames_.begin() + i) {
      error_ = Error("duplicate label name " + quote(l) + " for metric " + quote(name_));
      return;
    }
  }
}

Result<Metric> newConstMetric(const Desc& desc, MetricType type, double value,
                              std::vector<std::string> labelValues) {
  // The type is checked before the descriptor, so a histogram type is refused even when the
  // descriptor has a fault.
  if (type != MetricType::Counter && type != MetricType::Gauge && type != MetricType::Untyped) {
    return fail("metric " + quote(desc.name()) +
                ": a constant sample must be a counter, gauge or untyped");
  }
  auto labels = makeLabelPairs(desc, labelValues);
  if (!labels) return fail(std::move(labels.error()));
  Metric m;
  m.desc = &desc;
  m.type = type;
  m.labels = std::move(*labels);
  m.value = value;
  return m;
}

// No type check is made here: the sample is always a histogram.
Result<Metric> newConstHistogram(const Desc& desc, uint64_t count, double sum,
                                 const std::map<double, uint64_t>& buckets,
                                 std::vector<std::string> labelValues) {
  auto labels = makeLabelPairs(desc, labelValues);
  if (!labels) return fail(std::move(labels.error()));
  Metric m;
  m.desc = &desc;
  m.type = MetricType::Histogram;
  m.labels = std::move(*labels);
  m.sampleCount = count;
  m.sampleSum = sum;
  m.buckets.reserve(buckets.size());
  // Iterating the std::map yields the buckets in ascending order of upper bound.
  for (const auto& [bound, cumulative] : buckets) m.buckets.push_back(Bucket{bound, cumulative});
  return m;
}

}  // namespace kelvo::metrics
