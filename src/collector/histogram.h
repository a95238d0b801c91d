// Conversion of Ceph's two-dimensional perf histograms into Prometheus histograms. Pure.
#pragma once

#include <array>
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

// Upper bounds in bytes of the request size classes (about 4 KiB, 16 KiB, 64 KiB, 512 KiB and
// 4 MiB); a last class without bound takes the rest.
inline constexpr std::array<int64_t, 5> sizeClassBounds = {4095, 16383, 65535, 524287, 4194303};

// The latency histogram of the requests of one size class.
struct SizeClassHistogram {
  double sizeLe;  // the class's bound from sizeClassBounds, +Inf for the last class
  PromHistogram latency;
};

// One latency histogram per size class, from one pass over the matrix. A size range belongs to
// the first class whose bound is at or above its Max; a range without Max belongs to the last.
// A class that no range of the size axis belongs to is left out. Each class's counts follow the
// latency axis exactly as marginalCounts does (same length, wrapping sums) and are converted by
// convertToPromHistogram with `factor`; a cell counts only where both marginals take it and its
// size index has a range. Classes come in ascending order of bound.
std::vector<SizeClassHistogram> convertBySizeClass(const adminsock::Histogram& h, int64_t latPos,
                                                   int64_t sizePos, double factor);

}  // namespace kelvo::collector
