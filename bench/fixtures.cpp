/*
 * Loads the recorded answers of osd.0 and osd.1 from the test data, decoding both dumps of each,
 * and replays them through one collector to make the samples a scrape of any number of OSDs would
 * send. scrapeSamples first calls loadAnswers, then emits status gauges, histograms and BlueStore
 * values per OSD into one sink. The returned samples refer to descriptors owned by a single static
 * collector that lives as long as the program.
 */
#include "fixtures.h"

#include <fstream>
#include <sstream>

#include "adminsock/decode.h"
#include "collector/catalogue.h"
#include "collector/collector.h"

namespace kelvo::bench {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KELVO_TESTDATA) + "/osd/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

Result<std::vector<OsdAnswers>> loadAnswers() {
  std::vector<OsdAnswers> all;
  // osd.0 is loaded before osd.1; the first failure stops the load, with a message naming the OSD
  // and the dump.
  for (const char* osd : {"osd.0", "osd.1"}) {
    auto h =
        adminsock::decodeHistogramDump(fixture(std::string(osd) + ".perf_histogram_dump.json"));
    if (!h) return fail(std::string(osd) + " histogram dump: " + h.error().message());
    auto b = adminsock::decodePerfDump(fixture(std::string(osd) + ".perf_dump.json"));
    if (!b) return fail(std::string(osd) + " perf dump: " + b.error().message());
    // An answer that decodes but holds nothing is rejected too.
    if (h->empty() || b->empty()) return fail(std::string(osd) + ": empty answer");
    all.push_back({std::move(*h), std::move(*b)});
  }
  return all;
}

Result<std::vector<Result<metrics::Metric>>> scrapeSamples(size_t osds) {
  auto answers = loadAnswers();
  if (!answers) return fail(std::move(answers.error()));
  // The descriptors must outlive the samples: one collector for the life of the program.
  static const auto descOwner =
      collector::newCollector("/nonexistent", std::chrono::nanoseconds(0), 16, "bench-host");
  // The two status gauges of a successful scrape; their values do not matter here.
  std::vector<const metrics::Desc*> descs;
  // describe lists every descriptor of the collector; only the two scrape status gauges are picked
  // out by name.
  descOwner->describe(descs);
  std::vector<const metrics::Desc*> status;
  for (const metrics::Desc* d : descs) {
    if (d->name() == "ceph_osd_perf_scrape_success" ||
        d->name() == "ceph_osd_perf_scrape_duration_seconds") {
      status.push_back(d);
    }
  }
  metrics::MetricSink sink;
  for (size_t i = 0; i < osds; ++i) {
    // The recorded answers take turns: with two of them, osds of 5 uses indexes 0, 1, 0, 1, 0.
    const OsdAnswers& a = (*answers)[i % answers->size()];
    const std::string daemon = "osd." + std::to_string(i);
    for (const metrics::Desc* d : status) {
      // Value 1 with the daemon and host labels; a failure to build a gauge fails the whole call.
      auto m = metrics::newConstMetric(*d, metrics::MetricType::Gauge, 1, {daemon, "bench-host"});
      if (!m) return fail(std::move(m.error()));
      sink.send(std::move(*m));
    }
    for (const auto& row : descOwner->catalogue().histograms()) {
      auto it = a.histograms.find(row.entry.dumpName);
      if (it != a.histograms.end()) descOwner->emitHistogram(sink, it->second, row, daemon);
    }
    descOwner->emitBluestore(sink, a.bluestore, daemon);
  }
  // take hands over everything sent for all OSDs.
  return sink.take();
}

}  // namespace kelvo::bench
