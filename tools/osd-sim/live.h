// The live OSD: the recorded histogram dump and perf dump turned into templates whose moving
// numbers are filled in from a small per-OSD state that a seeded random process advances.
//
// The process: an OSD-wide activity level wanders; integrated over time it is the fraction F of
// the recorded work that has been done again since the start. Every counter of the perf dump that
// the schema calls a counter (and every cumulative time) stands at its recorded value times
// (1 + F), so counters that were equal stay equal. A latency counter's avgcount does the same and
// its sum grows by each new event's latency, the recorded mean times a wandering factor.
// Each histogram gains F times its recorded total in events, spread over the cells that hold
// counts, weighted by their counts times a wandering factor per latency row, so that the
// quantiles move. Nothing ever decreases; at F = 0 every render equals the recording.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "json.h"

namespace kelvo::sim {

class LiveModel {
 public:
  // Builds the templates from the parsed recordings. `perfSchema` (may be null) says which plain
  // numbers are counters; without it every positive number counts as one.
  static Result<std::shared_ptr<const LiveModel>> build(const Node& histogramDump,
                                                        const Node& perfDump,
                                                        const Node* perfSchema);

  // How fast the recorded work repeats: at activity 1, F grows by 1 in this many seconds.
  static constexpr double secondsPerRecording = 600;

  enum class Form : uint8_t { Integer, Seconds, Average };
  struct Slot {
    Form form;
    uint32_t sum;    // Average: the slot of the latency sum
    uint32_t count;  // Average: the slot of the event count
  };
  struct Template {
    std::string text;
    std::vector<Piece> pieces;
  };
  struct Document {
    Template compact, pretty;
    std::vector<Slot> slots;
    std::vector<int64_t> initial;  // per slot; nanoseconds for Seconds
  };
  struct Counter {
    uint32_t slot;
    int64_t base;
  };
  struct Latency {
    uint32_t count, sum;
    int64_t baseCount;
    double meanNanos;
  };
  struct Histogram {
    std::vector<uint32_t> slots;   // the cells with counts
    std::vector<uint32_t> rows;    // their row, parallel to slots
    std::vector<int64_t> weights;  // their recorded counts
    uint32_t rowCount = 0;
    int64_t total = 0;
  };

  Document histogramDump, perfDump;
  std::vector<Histogram> histograms;
  std::vector<Counter> counters;
  std::vector<Latency> latencies;
};

class LiveOsd {
 public:
  LiveOsd(std::shared_ptr<const LiveModel> model, uint64_t seed);

  // Lets `seconds` of simulated time pass (nothing happens for zero or less).
  void advance(double seconds);

  std::string renderHistogramDump(Style style) const;
  std::string renderPerfDump(Style style) const;

 private:
  std::shared_ptr<const LiveModel> model_;
  std::mt19937_64 rng_;
  double activity_ = 1;
  double done_ = 0;  // F: recorded work done again
  std::vector<int64_t> hist_, perf_;
  std::vector<int64_t> histAdded_;
  std::vector<std::vector<double>> rowFactor_;
  std::vector<double> latencyFactor_;
};

// Renders a template with its slots filled from `values`.
std::string renderTemplate(const LiveModel::Template& t, const std::vector<LiveModel::Slot>& slots,
                           const std::vector<int64_t>& values);

}  // namespace kelvo::sim
