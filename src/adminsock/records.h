// The decoded answers of the two OSD performance dumps.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::adminsock {

// One discovered admin socket.
struct OsdSocket {
  std::string ID;    // the OSD number exactly as the file name writes it ("007" stays "007")
  std::string Path;  // cleaned path of the socket file
  bool operator==(const OsdSocket&) const = default;
};

// The bounds of one bucket; an absent bound differs from a bound of 0.
struct AxisRange {
  std::optional<int64_t> Min;
  std::optional<int64_t> Max;
  bool operator==(const AxisRange&) const = default;
};

struct Axis {
  std::string Name;
  int64_t QuantSize = 0;
  int64_t Min = 0;
  std::string ScaleType;
  std::vector<AxisRange> Ranges;
  bool operator==(const Axis&) const = default;
};

// One two-dimensional perf histogram: Values[i][j] counts events in bucket i of Axes[0] and
// bucket j of Axes[1]. Rows may differ in length.
struct Histogram {
  std::vector<Axis> Axes;
  std::vector<std::vector<int64_t>> Values;
  bool operator==(const Histogram&) const = default;
};

// The "osd" section of "perf histogram dump": histogram name -> histogram.
using HistogramSet = std::map<std::string, Histogram, std::less<>>;

// The "bluestore" section of "perf dump": counter name -> raw JSON text of its value, exactly as
// it stood in the answer (no surrounding white space).
using BluestoreSection = std::map<std::string, std::string, std::less<>>;

// One BlueStore latency counter.
struct CephLatency {
  uint64_t AvgCount = 0;
  double Sum = 0;
  bool operator==(const CephLatency&) const = default;
};

}  // namespace kelvo::adminsock
