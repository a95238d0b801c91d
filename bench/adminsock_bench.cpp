// Decoding of real OSD answers, as one scrape does it for every OSD.
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "adminsock/decode.h"

namespace {

// Reads testdata/osd/<name> under the KELVO_TESTDATA directory in binary mode; a file that cannot
// be opened gives an empty string rather than an error.
std::string fixture(const char* name) {
  std::ifstream in(std::string(KELVO_TESTDATA) + "/osd/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

void decodeHistogramDump(benchmark::State& state, const char* name) {
  const std::string body = fixture(name);
  // Decodes once before timing, so that a fixture that fails is reported as skipped instead of
  // timing the error path; after SkipWithError the range loop below runs no iterations.
  if (!kelvo::adminsock::decodeHistogramDump(body)) state.SkipWithError("does not decode");
  for (auto _ : state) benchmark::DoNotOptimize(kelvo::adminsock::decodeHistogramDump(body));
  // Throughput is iterations times body size, so a 200000-byte body decoded 1000 times reports 2e8
  // bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void decodePerfDump(benchmark::State& state, const char* name) {
  const std::string body = fixture(name);
  if (!kelvo::adminsock::decodePerfDump(body)) state.SkipWithError("does not decode");
  for (auto _ : state) benchmark::DoNotOptimize(kelvo::adminsock::decodePerfDump(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The 14 catalogued BlueStore values of one answer, read from their raw texts.
void decodeBluestoreValues(benchmark::State& state) {
  // The perf dump is decoded once, outside the loop, so only the per-value decoders are timed.
  const auto section = kelvo::adminsock::decodePerfDump(fixture("osd.0.perf_dump.json"));
  if (!section) {
    state.SkipWithError("does not decode");
    return;
  }
  // Five plain counters and nine latency objects make up the 14 values; each is looked up by name
  // in the decoded section on every iteration.
  const char* counters[] = {"deferred_write_ops", "deferred_write_bytes",
                            "bluestore_write_deferred", "bluestore_write_deferred_bytes",
                            "bluestore_write_big_deferred"};
  const char* latencies[] = {"kv_sync_lat",
                             "kv_commit_lat",
                             "kv_flush_lat",
                             "kv_final_lat",
                             "state_kv_queued_lat",
                             "state_kv_commiting_lat",
                             "state_deferred_queued_lat",
                             "state_deferred_aio_wait_lat",
                             "state_deferred_cleanup_lat"};
  for (auto _ : state) {
    for (const char* k : counters) {
      benchmark::DoNotOptimize(kelvo::adminsock::decodeCounterValue(section->at(k)));
    }
    for (const char* k : latencies) {
      benchmark::DoNotOptimize(kelvo::adminsock::decodeLatencyValue(section->at(k)));
    }
  }
}

// Each capture registers the function under its own label with the fixture file name as the extra
// argument.
BENCHMARK_CAPTURE(decodeHistogramDump, osd0, "osd.0.perf_histogram_dump.json");
BENCHMARK_CAPTURE(decodeHistogramDump, osd1, "osd.1.perf_histogram_dump.json");
BENCHMARK_CAPTURE(decodeHistogramDump, osd0_pretty, "osd.0.probe.no_format_key.bin");
BENCHMARK_CAPTURE(decodePerfDump, osd0, "osd.0.perf_dump.json");
BENCHMARK_CAPTURE(decodePerfDump, osd1, "osd.1.perf_dump.json");
BENCHMARK(decodeBluestoreValues);

}  // namespace
