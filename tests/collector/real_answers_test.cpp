// Answers captured from real OSDs, decoded and exported as a scrape would.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adminsock/decode.h"
#include "collector/collector.h"
#include "collector/histogram.h"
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

// Latency by size class on osd.0 of every captured release: counts and sums per class (4095,
// 16383, 65535, 524287, 4194303, +Inf), as an independent conversion of the answers gives them.
struct ByClass {
  std::string dir;
  std::string key;
  std::array<uint64_t, 6> counts;
  std::array<double, 6> sums;
};

const ByClass kByClass[] = {
    {"osd", "w", {0, 1379, 6, 1050, 1, 50},
     {0.0, 15.572399310500002, 0.016799997, 16.149599475000002, 0.009599999500000001,
      11.903999975}},
    {"osd", "r", {0, 12678, 0, 7075, 0, 252},
     {0.0, 5.494943661000001, 0.0, 6.088496462500001, 0.0, 7.785599874000001}},
    {"osd", "rw", {0, 9, 0, 8, 8, 0},
     {0.0, 0.0215999955, 0.0, 0.023999996000000003, 0.07679999600000001, 0.0}},
};

adminsock::HistogramSet readDump(const std::string& file) {
  auto set = adminsock::decodeHistogramDump(test::readTestdata(file));
  EXPECT_TRUE(set) << set.error().message();
  return set ? *set : adminsock::HistogramSet{};
}

TEST(RealAnswersBySize, ClassesHoldTheirRequests) {
  for (const auto& want : kByClass) {
    SCOPED_TRACE(want.dir + " " + want.key);
    const auto set = readDump(want.dir + "/osd.0.perf_histogram_dump.json");
    const HistogramSpec* row = nullptr;
    for (const auto& r : histogramSpecs) {
      if (r.key == want.key) row = &r;
    }
    ASSERT_NE(row, nullptr);
    const adminsock::Histogram& h = set.at(std::string(row->dumpName));
    // Axis 0 is latency in nanoseconds, axis 1 size.
    const auto got = convertBySizeClass(h, 0, 1, 1e-9);
    ASSERT_EQ(got.size(), 6u);
    for (size_t k = 0; k < 6; ++k) {
      SCOPED_TRACE(got[k].sizeLe);
      EXPECT_EQ(got[k].sizeLe, k < 5 ? sizeClassBounds[k] : INFINITY);
      EXPECT_EQ(got[k].latency.count, want.counts[k]);
      EXPECT_DOUBLE_EQ(got[k].latency.sum, want.sums[k]);
      EXPECT_EQ(got[k].latency.buckets.size(), 30u);
    }
  }
}

// Summed over the classes, the buckets and counts are those of the latency histogram; the sums
// differ only by rounding.
TEST(RealAnswersBySize, ClassesAddUpToTheLatencyHistogram) {
  for (std::string dir : {"osd"}) {
    for (std::string osd : {"osd.0", "osd.1"}) {
      const auto set = readDump(dir + "/" + osd + ".perf_histogram_dump.json");
      for (const auto& row : histogramSpecs) {
        SCOPED_TRACE(dir + " " + osd + " " + std::string(row.key));
        const adminsock::Histogram& h = set.at(std::string(row.dumpName));
        const PromHistogram whole =
            convertToPromHistogram(h.Axes[0].Ranges, marginalCounts(h, 0), 1e-9);
        ASSERT_GT(whole.count, 0u);
        PromHistogram added;
        for (const auto& c : convertBySizeClass(h, 0, 1, 1e-9)) {
          added.count += c.latency.count;
          added.sum += c.latency.sum;
          for (auto [bound, n] : c.latency.buckets) added.buckets[bound] += n;
        }
        EXPECT_EQ(added.buckets, whole.buckets);
        EXPECT_EQ(added.count, whole.count);
        EXPECT_NEAR(added.sum, whole.sum, whole.sum * 1e-12);
      }
    }
  }
}

}  // namespace
}  // namespace kelvo::collector
