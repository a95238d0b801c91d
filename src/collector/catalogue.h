// The metric catalogue: every exported OSD family follows from one row of these tables.
#pragma once

#include <array>
#include <string_view>

namespace kelvo::collector {

struct HistogramSpec {
  std::string_view key;       // short operation code, files the row's two descriptors
  std::string_view dumpName;  // name inside the "osd" object of "perf histogram dump"
  std::string_view latencyName;
  std::string_view latencyHelp;
  std::string_view sizeName;
  std::string_view sizeHelp;
};

struct BluestoreSpec {
  std::string_view key;   // counter name inside the "bluestore" object of "perf dump"
  std::string_view name;  // stem of the exported name
  std::string_view help;
};

extern const std::array<HistogramSpec, 3> histogramSpecs;
extern const std::array<BluestoreSpec, 5> bluestoreCounterSpecs;
extern const std::array<BluestoreSpec, 9> bluestoreLatencySpecs;

}  // namespace kelvo::collector
