// One gather of many OSDs: filing, checking and sorting the samples, then writing the answer in
// each format and encoding.
#include <benchmark/benchmark.h>

#include "fixtures.h"
#include "metrics/body_writer.h"
#include "metrics/registry.h"

namespace {

using namespace kelvo;

// The metrics endpoint's part size: the writer's output is handed on and cleared at this mark.
constexpr size_t partBytes = 64 * 1024;

void buildFamilies(benchmark::State& state) {
  auto samples = bench::scrapeSamples(static_cast<size_t>(state.range(0)));
  if (!samples) {
    state.SkipWithError(samples.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    // The copy stands in for the collector's sends; buildFamilies consumes its input.
    metrics::GatherResult g = metrics::buildFamilies(*samples);
    if (!g.errors.empty()) state.SkipWithError(g.errors.front().message().c_str());
    benchmark::DoNotOptimize(g);
  }
  state.counters["samples"] = static_cast<double>(samples->size());
}
BENCHMARK(buildFamilies)->Arg(64)->Unit(benchmark::kMillisecond);

// The copy alone, to subtract from buildFamilies.
void copySamples(benchmark::State& state) {
  auto samples = bench::scrapeSamples(static_cast<size_t>(state.range(0)));
  if (!samples) {
    state.SkipWithError(samples.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto copy = *samples;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(copySamples)->Arg(64)->Unit(benchmark::kMillisecond);

void writeBody(benchmark::State& state, metrics::Format format, metrics::Encoding encoding) {
  auto samples = bench::scrapeSamples(static_cast<size_t>(state.range(0)));
  if (!samples) {
    state.SkipWithError(samples.error().message().c_str());
    return;
  }
  metrics::GatherResult g = metrics::buildFamilies(std::move(*samples));
  if (!g.errors.empty()) {
    state.SkipWithError(g.errors.front().message().c_str());
    return;
  }
  size_t bodyBytes = 0;
  for (auto _ : state) {
    metrics::BodyWriter w(format, encoding);
    size_t n = 0;
    for (const auto& f : g.families) {
      w.add(f);
      if (w.out().size() >= partBytes) {
        n += w.out().size();
        w.out().clear();
      }
    }
    w.finish();
    bodyBytes = n + w.out().size();
    benchmark::DoNotOptimize(w.out());
  }
  state.counters["body_bytes"] = static_cast<double>(bodyBytes);
  // Throughput of what is written; for gzip the compressed size says nothing about the work.
  if (encoding == metrics::Encoding::Identity) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bodyBytes));
  }
}
BENCHMARK_CAPTURE(writeBody, text, metrics::Format::Text, metrics::Encoding::Identity)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(writeBody, proto, metrics::Format::ProtoDelimited, metrics::Encoding::Identity)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(writeBody, text_gzip, metrics::Format::Text, metrics::Encoding::Gzip)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(writeBody, proto_gzip, metrics::Format::ProtoDelimited, metrics::Encoding::Gzip)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond);

}  // namespace
