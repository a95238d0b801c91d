#include "collector/histogram.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>

namespace kelvo::collector {
namespace {

// Lower case letter by letter. ASCII letters are mapped; of the other letters only the two whose
// lower case is an ASCII letter (U+0130 -> 'i', U+212A KELVIN SIGN -> 'k') are, so that an ASCII
// fragment matches exactly as under full Unicode lower-casing. Everything else passes unchanged.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.substr(i, 2) == "\xC4\xB0") {
      out.push_back('i');
      i += 1;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Two's-complement wrap-around without signed overflow.
int64_t wrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The length marginalCounts gives for the axis at `pos`.
size_t marginalLength(const adminsock::Histogram& h, int64_t pos) {
  if (h.Values.empty()) return 0;
  return pos == 0 ? h.Values.size() : h.Values.front().size();
}

size_t sizeClassOf(const adminsock::AxisRange& r) {
  if (r.Max) {
    for (size_t k = 0; k < sizeClassBounds.size(); ++k) {
      if (*r.Max <= sizeClassBounds[k]) return k;
    }
  }
  return sizeClassBounds.size();
}

}  // namespace

int64_t findAxis(const std::vector<adminsock::Axis>& axes, std::string_view fragment) {
  const std::string needle = lower(fragment);
  for (size_t i = 0; i < axes.size(); ++i) {
    if (lower(axes[i].Name).find(needle) != std::string::npos) return static_cast<int64_t>(i);
  }
  return -1;
}

std::vector<int64_t> marginalCounts(const adminsock::Histogram& h, int64_t pos) {
  std::vector<int64_t> sums;
  if (h.Values.empty()) return sums;
  if (pos == 0) {
    sums.reserve(h.Values.size());
    for (const auto& row : h.Values) {
      int64_t s = 0;
      for (int64_t v : row) s = wrappingAdd(s, v);
      sums.push_back(s);
    }
    return sums;
  }
  // The first row fixes the columns. Cells of a longer row beyond them have no column to go to
  // and are dropped; a shorter row adds only the cells it has.
  sums.assign(h.Values.front().size(), 0);
  for (const auto& row : h.Values) {
    const size_t n = std::min(row.size(), sums.size());
    for (size_t j = 0; j < n; ++j) sums[j] = wrappingAdd(sums[j], row[j]);
  }
  return sums;
}

double latencyFactor(int64_t quantSize) {
  return quantSize < 1000 ? 1e-6 : 1e-9;
}

PromHistogram convertToPromHistogram(const std::vector<adminsock::AxisRange>& ranges,
                                     const std::vector<int64_t>& counts, double factor) {
  PromHistogram out;
  const size_t n = std::min(ranges.size(), counts.size());
  for (size_t i = 0; i < n; ++i) {
    const adminsock::AxisRange& r = ranges[i];
    const int64_t c = counts[i] < 0 ? 0 : counts[i];
    out.count += static_cast<uint64_t>(c);
    if (c > 0) {
      double m = 0;
      if (r.Min && r.Max) {
        m = static_cast<double>(wrappingAdd(*r.Min, *r.Max)) * 0.5 * factor;
      } else if (r.Max) {
        m = static_cast<double>(*r.Max) * factor;
      } else if (r.Min) {
        const double min = static_cast<double>(*r.Min);
        m = (min + min) * factor;
      }
      out.sum += static_cast<double>(c) * m;
    }
    if (r.Max && *r.Max >= 0) out.buckets[static_cast<double>(*r.Max) * factor] = out.count;
  }
  return out;
}

std::vector<SizeClassHistogram> convertBySizeClass(const adminsock::Histogram& h, int64_t latPos,
                                                   int64_t sizePos, double factor) {
  constexpr size_t classes = sizeClassBounds.size() + 1;
  const std::vector<adminsock::AxisRange>& sizeRanges = h.Axes[static_cast<size_t>(sizePos)].Ranges;
  const std::vector<adminsock::AxisRange>& latRanges = h.Axes[static_cast<size_t>(latPos)].Ranges;

  // The class of every size index the size histogram converts; beyond it a cell has no class.
  const size_t sizeLen = std::min(marginalLength(h, sizePos), sizeRanges.size());
  std::vector<uint8_t> classOf(sizeLen);
  for (size_t j = 0; j < sizeLen; ++j) classOf[j] = static_cast<uint8_t>(sizeClassOf(sizeRanges[j]));
  std::array<bool, classes> present{};
  for (const auto& r : sizeRanges) present[sizeClassOf(r)] = true;

  const size_t latLen = marginalLength(h, latPos);
  std::array<std::vector<int64_t>, classes> counts;
  for (size_t k = 0; k < classes; ++k) {
    if (present[k]) counts[k].assign(latLen, 0);
  }
  for (size_t i = 0; i < h.Values.size(); ++i) {
    const std::vector<int64_t>& row = h.Values[i];
    for (size_t j = 0; j < row.size(); ++j) {
      const size_t li = latPos == 0 ? i : j;
      const size_t si = sizePos == 0 ? i : j;
      if (li >= latLen || si >= sizeLen) continue;
      int64_t& c = counts[classOf[si]][li];
      c = wrappingAdd(c, row[j]);
    }
  }

  std::vector<SizeClassHistogram> out;
  for (size_t k = 0; k < classes; ++k) {
    if (!present[k]) continue;
    const double bound = k < sizeClassBounds.size() ? static_cast<double>(sizeClassBounds[k])
                                                     : std::numeric_limits<double>::infinity();
    out.push_back({bound, convertToPromHistogram(latRanges, counts[k], factor)});
  }
  return out;
}

}  // namespace kelvo::collector
