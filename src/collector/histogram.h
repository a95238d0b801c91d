// Conversion of Ceph's two-dimensional perf histograms into Prometheus histograms. Pure.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "adminsock/records.h"

namespace kelvo::collector {

// Position of the first axis whose name contains `fragment`, ignoring case; -1 when none does.
int64_t findAxis(const std::vector<adminsock::Axis>& axes, std::string_view fragment);

// The counts summed over the other axis, for the axis at position `pos` (wrapping int64 sums).
std::vector<int64_t> marginalCounts(const adminsock::Histogram& h, int64_t pos);

// 1e-6 for a latency axis counting microseconds (quant_size < 1000), 1e-9 otherwise.
double latencyFactor(int64_t quantSize);

struct PromHistogram {
  std::map<double, uint64_t> buckets;  // upper bound -> cumulative count; never +Inf
  uint64_t count = 0;
  double sum = 0;
};

PromHistogram convertToPromHistogram(const std::vector<adminsock::AxisRange>& ranges,
                                     const std::vector<int64_t>& counts, double factor);

}  // namespace kelvo::collector
