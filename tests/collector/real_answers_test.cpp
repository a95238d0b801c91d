// Answers captured from real OSDs, decoded and exported as a scrape would.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adminsock/decode.h"
#include "collector/collector.h"
#include "log_capture.h"
#include "support/fake_osd.h"

namespace kelvo::collector {
namespace {

int64_t matrixTotal(const adminsock::Histogram& h) {
  int64_t total = 0;
  for (const auto& row : h.Values)
    for (int64_t v : row) total += v;
  return total;
}

class RealAnswers : public ::testing::TestWithParam<std::string> {};

TEST_P(RealAnswers, HistogramsRiseAndCountEveryEvent) {
  auto set = adminsock::decodeHistogramDump(
      test::readTestdata("osd/" + GetParam() + ".perf_histogram_dump.json"));
  ASSERT_TRUE(set) << set.error().message();
  Collector c("", 0, 1, "node1");
  test::LogCapture log;

  for (const auto& catalogueRow : histogramSpecs) {
    auto it = set->find(catalogueRow.dumpName);
    ASSERT_NE(it, set->end()) << catalogueRow.dumpName;
    const int64_t total = matrixTotal(it->second);
    ASSERT_GT(total, 0) << catalogueRow.dumpName;

    metrics::MetricSink sink;
    c.emitHistogram(sink, it->second, catalogueRow, GetParam());
    auto got = sink.take();
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(got[i]);
      const metrics::Metric& m = *got[i];
      SCOPED_TRACE(m.desc->name());
      EXPECT_EQ(m.desc->name(), i == 0 ? catalogueRow.latencyName : catalogueRow.sizeName);
      EXPECT_EQ(m.sampleCount, static_cast<uint64_t>(total));
      EXPECT_GT(m.sampleSum, 0);
      // 32 ranges: one below the axis, 30 with an upper bound, one open-ended.
      ASSERT_EQ(m.buckets.size(), 30u);
      EXPECT_EQ(m.buckets.front().upperBound, i == 0 ? 99999 * 1e-9 : 511);
      for (size_t b = 1; b < m.buckets.size(); ++b) {
        EXPECT_LT(m.buckets[b - 1].upperBound, m.buckets[b].upperBound);
        EXPECT_LE(m.buckets[b - 1].cumulativeCount, m.buckets[b].cumulativeCount);
      }
      EXPECT_LE(m.buckets.back().cumulativeCount, m.sampleCount);
      // The mean lies inside the axis: between 0 and the last finite bound times two.
      EXPECT_LT(m.sampleSum / static_cast<double>(m.sampleCount), m.buckets.back().upperBound * 2);
    }
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_P(RealAnswers, BluestoreGivesAll23SamplesInCatalogueOrder) {
  auto section =
      adminsock::decodePerfDump(test::readTestdata("osd/" + GetParam() + ".perf_dump.json"));
  ASSERT_TRUE(section) << section.error().message();
  Collector c("", 0, 1, "node1");
  metrics::MetricSink sink;
  test::LogCapture log;
  c.emitBluestore(sink, *section, GetParam());

  std::vector<std::string> want;
  for (const auto& s : bluestoreCounterSpecs) want.push_back(std::string(s.name) + "_total");
  for (const auto& s : bluestoreLatencySpecs) {
    want.push_back(std::string(s.name) + "_sum");
    want.push_back(std::string(s.name) + "_count");
  }
  std::vector<std::string> names;
  for (auto& r : sink.take()) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->type, metrics::MetricType::Counter);
    EXPECT_GT(r->value, 0) << r->desc->name();
    names.push_back(r->desc->name());
  }
  EXPECT_EQ(names, want);
  EXPECT_TRUE(log.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Osds, RealAnswers, ::testing::Values("osd.0", "osd.1"));

TEST(RealAnswers, BluestoreValuesPassThroughUnchanged) {
  auto section = adminsock::decodePerfDump(test::readTestdata("osd/osd.0.perf_dump.json"));
  ASSERT_TRUE(section);
  Collector c("", 0, 1, "node1");
  metrics::MetricSink sink;
  c.emitBluestore(sink, *section, "osd.0");
  std::map<std::string, double> byName;
  for (auto& r : sink.take()) byName[r->desc->name()] = r->value;
  EXPECT_EQ(byName["ceph_osd_bluestore_deferred_write_ops_total"], 3796);
  EXPECT_EQ(byName["ceph_osd_bluestore_deferred_write_bytes_total"], 22614016);
  EXPECT_EQ(byName["ceph_osd_bluestore_state_kv_committing_seconds_sum"], 23.126576494);
  EXPECT_EQ(byName["ceph_osd_bluestore_state_kv_committing_seconds_count"], 7405);
}

}  // namespace
}  // namespace kelvo::collector
