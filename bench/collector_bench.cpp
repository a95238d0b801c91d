// The collector's work on one OSD once its answers are decoded.
#include <benchmark/benchmark.h>

#include "collector/catalogue.h"
#include "collector/collector.h"
#include "collector/histogram.h"
#include "fixtures.h"

namespace {

using namespace kelvo;

// The exported histograms of the first real OSD answer, in catalogue order; empty, with the
// benchmark marked skipped, when the answers cannot be had.
std::vector<const adminsock::Histogram*> exportedHistograms(
    benchmark::State& state, const decltype(bench::loadAnswers())& answers) {
  std::vector<const adminsock::Histogram*> hs;
  if (!answers) {
    state.SkipWithError(answers.error().message().c_str());
    return hs;
  }
  for (const auto& row : collector::histogramSpecs) {
    auto it = answers->front().histograms.find(row.dumpName);
    if (it != answers->front().histograms.end()) hs.push_back(&it->second);
  }
  if (hs.size() != collector::histogramSpecs.size()) {
    state.SkipWithError("the fixture lacks an exported histogram");
    hs.clear();
  }
  return hs;
}

// The three exported histograms of one real OSD, each turned into its latency and its size
// histogram: axis lookup, marginal sums and bucket conversion.
void convertHistograms(benchmark::State& state) {
  const auto answers = bench::loadAnswers();
  const auto hs = exportedHistograms(state, answers);
  if (hs.empty()) return;
  for (auto _ : state) {
    for (const adminsock::Histogram* h : hs) {
      const int64_t lat = collector::findAxis(h->Axes, "latency");
      const int64_t size = collector::findAxis(h->Axes, "size");
      const auto& latAxis = h->Axes[static_cast<size_t>(lat)];
      benchmark::DoNotOptimize(
          collector::convertToPromHistogram(latAxis.Ranges, collector::marginalCounts(*h, lat),
                                            collector::latencyFactor(latAxis.QuantSize)));
      benchmark::DoNotOptimize(collector::convertToPromHistogram(
          h->Axes[static_cast<size_t>(size)].Ranges, collector::marginalCounts(*h, size), 1));
    }
  }
}
BENCHMARK(convertHistograms);

// The latency histograms per size class of the same three histograms: one pass over each
// matrix, then six conversions.
void convertBySizeClasses(benchmark::State& state) {
  const auto answers = bench::loadAnswers();
  const auto hs = exportedHistograms(state, answers);
  if (hs.empty()) return;
  for (auto _ : state) {
    for (const adminsock::Histogram* h : hs) {
      const int64_t lat = collector::findAxis(h->Axes, "latency");
      const int64_t size = collector::findAxis(h->Axes, "size");
      benchmark::DoNotOptimize(collector::convertBySizeClass(
          *h, lat, size,
          collector::latencyFactor(h->Axes[static_cast<size_t>(lat)].QuantSize)));
    }
  }
}
BENCHMARK(convertBySizeClasses);

// Everything one OSD sends into the sink after its dumps: six histograms and 23 counters,
// labels and all; with `latencyBySize`, also the 18 histograms per size class.
void emitAll(benchmark::State& state, bool latencyBySize) {
  auto answers = bench::loadAnswers();
  if (!answers) {
    state.SkipWithError(answers.error().message().c_str());
    return;
  }
  const auto& a = answers->front();
  auto c = collector::newCollector("/nonexistent", std::chrono::nanoseconds(0), 16, "bench-host",
                                   latencyBySize);
  metrics::MetricSink sink;
  size_t samples = 0;
  for (auto _ : state) {
    for (const auto& row : c->catalogue().histograms()) {
      auto it = a.histograms.find(row.entry.dumpName);
      if (it != a.histograms.end()) c->emitHistogram(sink, it->second, row, "osd.0");
    }
    c->emitBluestore(sink, a.bluestore, "osd.0");
    samples = sink.take().size();
  }
  state.counters["samples"] = static_cast<double>(samples);
}

void emitOsd(benchmark::State& state) {
  emitAll(state, false);
}
BENCHMARK(emitOsd);

void emitOsdLatencyBySize(benchmark::State& state) {
  emitAll(state, true);
}
BENCHMARK(emitOsdLatencyBySize);

}  // namespace
