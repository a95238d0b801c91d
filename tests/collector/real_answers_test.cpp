// Answers captured from real OSDs of each Ceph release, decoded and exported as a scrape would,
// against the golden exposition of each (testdata/exposition/<release>/osd.N.prom).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "adminsock/decode.h"
#include "collector/collector.h"
#include "collector/histogram.h"
#include "golden.h"
#include "support/log_capture.h"
#include "metrics/text_format.h"
#include "metrics/registry.h"
#include "support/fake_osd.h"

namespace kelvo::collector {
namespace {

using test::Release;

// Adds every cell with int64 arithmetic. The tests below compare each exported histogram's sample
// count with this total.
int64_t matrixTotal(const adminsock::Histogram& h) {
  int64_t total = 0;
  for (const auto& row : h.Values)
    for (int64_t v : row) total += v;
  return total;
}

// Unwraps each result in order. A failed one records a non-fatal failure with its message and is
// dropped, so the remaining metrics are still checked.
std::vector<metrics::Metric> ok(std::vector<Result<metrics::Metric>> rs) {
  std::vector<metrics::Metric> out;
  for (auto& r : rs) {
    if (r) {
      out.push_back(std::move(*r));
    } else {
      ADD_FAILURE() << r.error().message();
    }
  }
  return out;
}

// What one OSD's two dumps export, in arrival order.
std::vector<metrics::Metric> exportAnswers(const Collector& c, const Release& r,
                                           const std::string& osd) {
  // The dumps are named <release dir>/<osd>.perf_histogram_dump.json and <osd>.perf_dump.json.
  auto set = adminsock::decodeHistogramDump(
      test::readTestdata(r.dir + "/" + osd + ".perf_histogram_dump.json"));
  auto section =
      adminsock::decodePerfDump(test::readTestdata(r.dir + "/" + osd + ".perf_dump.json"));
  // If either dump fails to decode, the test records a failure and exports nothing, so the golden
  // comparison fails instead of the test dereferencing an empty result.
  if (!set || !section) {
    ADD_FAILURE() << "undecodable answers of " << r.dir << "/" << osd;
    return {};
  }
  metrics::MetricSink sink;
  // Walks the catalogue's histograms in catalogue order. A histogram absent from the dump is
  // skipped here; HistogramsRiseAndCountEveryEvent asserts that each one is present.
  for (const auto& row : c.catalogue().histograms()) {
    auto it = set->find(row.entry.dumpName);
    if (it != set->end()) c.emitHistogram(sink, it->second, row, osd);
  }
  c.emitBluestore(sink, *section, osd);
  return ok(sink.take());
}

// Wraps each metric back into a successful Result so buildFamilies can group it. It expects no
// grouping errors, then renders the families in the order buildFamilies returns them.
std::string exposition(std::vector<metrics::Metric> ms) {
  std::vector<Result<metrics::Metric>> rs(std::make_move_iterator(ms.begin()),
                                          std::make_move_iterator(ms.end()));
  auto g = metrics::buildFamilies(std::move(rs));
  EXPECT_TRUE(g.errors.empty());
  std::string out;
  for (const auto& f : g.families) metrics::appendTextFamily(out, f);
  return out;
}

// The parameter is a release and an OSD name; the instantiation below gives two OSDs per release.
class RealAnswers : public ::testing::TestWithParam<std::tuple<Release, std::string>> {
 protected:
  const Release& release() const { return std::get<0>(GetParam()); }
  const std::string& osd() const { return std::get<1>(GetParam()); }
};

// The whole exposition, byte for byte. KELVO_UPDATE_GOLDEN=1 rewrites the files instead; check
// any rewrite against an independent computation (tests/live/check.py) before keeping it.
TEST_P(RealAnswers, ExpositionIsTheGoldenFile) {
  // The host "node1" is the host the golden files were written with.
  Collector c("", std::chrono::nanoseconds(0), 1, "node1");
  // The capture starts before any decoding, so a log line from decoding or emitting fails the
  // check at the end.
  test::LogCapture log;
  const std::string got = exposition(exportAnswers(c, release(), osd()));
  const std::string path = test::goldenPath(release(), osd());
  // The rewrite happens before the comparison, so with the variable set the test compares against
  // what it has just written and passes. It writes into the KELVO_TESTDATA tree itself.
  if (std::getenv("KELVO_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(std::string(KELVO_TESTDATA) + "/" + path, std::ios::binary) << got;
  }
  EXPECT_EQ(got, test::readTestdata(path));
  EXPECT_TRUE(log.lines().empty());
}

// The family blocks of an exposition, by family name.
std::map<std::string, std::string> familyBlocks(const std::string& text) {
  // Each line goes to the family named by the last "# HELP" line before it. Lines before the first
  // HELP line go under the empty name. The name runs from after "# HELP " to the next space.
  // Because the result is a std::map, the blocks iterate in name order.
  std::map<std::string, std::string> blocks;
  std::string family;
  size_t at = 0;
  while (at < text.size()) {
    // std::min turns npos into the text's end, so a last line without a newline is still taken.
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (line.starts_with("# HELP ")) family = line.substr(7, line.find(' ', 7) - 7);
    blocks[family] += line + "\n";
    at = end + 1;
  }
  return blocks;
}

// With latency by size: the golden exposition, and among its families, in name order, the three
// by-size families as an independent conversion of the answers gives them
// (testdata/exposition/by_size.py wrote osd.N.by_size.prom).
TEST_P(RealAnswers, WithLatencyBySizeTheGoldenFileAndTheBySizeFamilies) {
  // The trailing true is the only difference from the collectors of the other tests here; the
  // expected output adds the three by-size families.
  Collector c("", std::chrono::nanoseconds(0), 1, "node1", true);
  test::LogCapture log;
  auto want = familyBlocks(test::readTestdata(test::goldenPath(release(), osd())));
  const std::string bySizePath = "exposition/" + release().version + "/" + osd() + ".by_size.prom";
  const auto bySize = familyBlocks(test::readTestdata(bySizePath));
  ASSERT_EQ(bySize.size(), 3u);
  // A range insert into a std::map keeps existing keys. A by-size family whose name already
  // appears in the golden file keeps the golden block.
  want.insert(bySize.begin(), bySize.end());
  std::string joined;
  // The blocks are joined in name order, so this test expects the exposition to emit its families
  // in name order.
  for (const auto& [name, block] : want) joined += block;
  EXPECT_EQ(exposition(exportAnswers(c, release(), osd())), joined);
  EXPECT_TRUE(log.lines().empty());
}

// The catalogue counts two more families than the golden file, which leaves out the scrape status.
// Exactly 23 families start with ceph_osd_bluestore_, and every bluestore sample exported from
// these real answers must be above 0.
TEST_P(RealAnswers, EveryFamilyOfTheCatalogueAndAll23BluestoreSamples) {
  const auto families = test::familiesOf(test::readTestdata(test::goldenPath(release(), osd())));
  Collector c("", std::chrono::nanoseconds(0), 1, "node1");
  // Every family but the two of the scrape status.
  EXPECT_EQ(families.size() + 2, c.catalogue().familyCount());
  size_t bluestore = 0;
  for (const auto& f : families) bluestore += f.starts_with("ceph_osd_bluestore_");
  EXPECT_EQ(bluestore, 23u);
  for (const auto& m : exportAnswers(c, release(), osd())) {
    if (m.desc->name().starts_with("ceph_osd_bluestore_")) {
      EXPECT_GT(m.value, 0) << m.desc->name();
    }
  }
}

TEST_P(RealAnswers, HistogramsRiseAndCountEveryEvent) {
  auto set = adminsock::decodeHistogramDump(
      test::readTestdata(release().dir + "/" + osd() + ".perf_histogram_dump.json"));
  ASSERT_TRUE(set) << set.error().message();
  Collector c("", std::chrono::nanoseconds(0), 1, "node1");
  test::LogCapture log;

  // For each catalogued histogram, its matrix must have a positive total. Emitting it must give
  // exactly two metrics, and each must count that total.
  for (const auto& row : c.catalogue().histograms()) {
    auto it = set->find(row.entry.dumpName);
    ASSERT_NE(it, set->end()) << row.entry.dumpName;
    const int64_t total = matrixTotal(it->second);
    ASSERT_GT(total, 0) << row.entry.dumpName;

    metrics::MetricSink sink;
    c.emitHistogram(sink, it->second, row, osd());
    auto got = ok(sink.take());
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const metrics::Metric& m = got[i];
      SCOPED_TRACE(m.desc->name());
      EXPECT_EQ(m.sampleCount, static_cast<uint64_t>(total));
      EXPECT_GT(m.sampleSum, 0);
      // 32 ranges: one below the axis, 30 with an upper bound, one open-ended.
      ASSERT_EQ(m.buckets.size(), 30u);
      // The first metric's first bucket is a Max of 99999 scaled by 1e-9; the second's first
      // bucket is 511.
      EXPECT_EQ(m.buckets.front().upperBound, i == 0 ? 99999 * 1e-9 : 511);
      // Bounds rise strictly and cumulative counts never fall. The last cumulative count may stay
      // below the sample count, because the open-top range adds to the count without a bucket.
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

INSTANTIATE_TEST_SUITE_P(Releases, RealAnswers,
                         ::testing::Combine(::testing::ValuesIn(test::releases()),
                                            ::testing::Values("osd.0", "osd.1")),
                         [](const auto& info) {
                           // Example: version "16.2" with "osd.0" gives "ceph_16.2_osd.0", which
                           // the loop turns into "ceph_16_2_osd_0".
                           std::string name = "ceph_" + std::get<0>(info.param).version + "_" +
                                              std::get<1>(info.param);
                           for (char& ch : name)
                             if (ch == '.') ch = '_';
                           return name;
                         });

// The deferred-write counters of each release, as the OSD wrote them in its dump: 16.2 under the
// catalogued keys, 18.2 and 20.2 under the newer ones.
TEST(RealAnswers, BluestoreValuesPassThroughUnchanged) {
  // The expected values are the dumps' own numbers, compared exactly. byName[name] reads 0 for a
  // metric that was not exported, so a missing metric fails against these nonzero values.
  struct Case {
    std::string dir;
    std::map<std::string, double> want;
  };
  const Case cases[] = {
      {"osd",
       {{"ceph_osd_bluestore_deferred_write_ops_total", 3796},
        {"ceph_osd_bluestore_deferred_write_bytes_total", 22614016},
        {"ceph_osd_bluestore_write_deferred_total", 4378},
        {"ceph_osd_bluestore_write_deferred_bytes_total", 24440832},
        {"ceph_osd_bluestore_write_big_deferred_total", 292},
        {"ceph_osd_bluestore_state_kv_committing_seconds_sum", 23.126576494},
        {"ceph_osd_bluestore_state_kv_committing_seconds_count", 7405}}},
      {"osd-18.2",
       {{"ceph_osd_bluestore_deferred_write_ops_total", 5359},
        {"ceph_osd_bluestore_deferred_write_bytes_total", 29319168},
        {"ceph_osd_bluestore_write_deferred_total", 5798},
        {"ceph_osd_bluestore_write_deferred_bytes_total", 30257152},
        {"ceph_osd_bluestore_write_big_deferred_total", 3292},
        {"ceph_osd_bluestore_state_deferred_queued_seconds_sum", 633.503603573},
        {"ceph_osd_bluestore_state_deferred_queued_seconds_count", 5473}}},
      {"osd-20.2",
       {{"ceph_osd_bluestore_deferred_write_ops_total", 6061},
        {"ceph_osd_bluestore_deferred_write_bytes_total", 32493568},
        {"ceph_osd_bluestore_write_deferred_total", 6568},
        {"ceph_osd_bluestore_write_deferred_bytes_total", 33411072},
        {"ceph_osd_bluestore_write_big_deferred_total", 3292},
        {"ceph_osd_bluestore_state_deferred_queued_seconds_sum", 642.100567437},
        {"ceph_osd_bluestore_state_deferred_queued_seconds_count", 6248}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.dir);
    auto section = adminsock::decodePerfDump(test::readTestdata(tc.dir + "/osd.0.perf_dump.json"));
    ASSERT_TRUE(section);
    Collector c("", std::chrono::nanoseconds(0), 1, "node1");
    metrics::MetricSink sink;
    c.emitBluestore(sink, *section, "osd.0");
    std::map<std::string, double> byName;
    for (auto& m : ok(sink.take())) byName[m.desc->name()] = m.value;
    for (const auto& [name, value] : tc.want) EXPECT_EQ(byName[name], value) << name;
  }
}

// Latency by size class on osd.0 of every captured release: counts and sums per class (4095,
// 16383, 65535, 524287, 4194303, +Inf), as an independent conversion of the answers gives them.
struct ByClass {
  // counts and sums are indexed by class: 0 to 4 follow sizeClassBounds, 5 is +Inf.
  std::string dir;
  std::string key;
  std::array<uint64_t, 6> counts;
  std::array<double, 6> sums;
};

// Expected per class for osd.0, keyed by release folder and histogram spec key.
const ByClass kByClass[] = {
    {"osd",
     "w",
     {0, 1379, 6, 1050, 1, 50},
     {0.0, 15.572399310500002, 0.016799997, 16.149599475000002, 0.009599999500000001,
      11.903999975}},
    {"osd",
     "r",
     {0, 12678, 0, 7075, 0, 252},
     {0.0, 5.494943661000001, 0.0, 6.088496462500001, 0.0, 7.785599874000001}},
    {"osd",
     "rw",
     {0, 9, 0, 8, 8, 0},
     {0.0, 0.0215999955, 0.0, 0.023999996000000003, 0.07679999600000001, 0.0}},
    {"osd-18.2",
     "w",
     {0, 715, 6, 674, 1, 26},
     {0.0, 13.655999642500001, 0.031199997000000004, 14.572799663000001, 0.009599999500000001,
      11.289599987}},
    {"osd-18.2",
     "r",
     {0, 10028, 0, 4403, 0, 110},
     {0.0, 3.3079449860000008, 0.0, 6.541947798500001, 0.0, 4.809599945}},
    {"osd-18.2",
     "rw",
     {0, 9, 0, 8, 8, 0},
     {0.0, 0.043199995500000005, 0.0, 0.05759999600000001, 0.12479999600000002, 0.0}},
    {"osd-20.2",
     "w",
     {0, 984, 6, 824, 1, 49},
     {0.0, 15.080399508000001, 0.016799997, 13.389599588000001, 0.009599999500000001,
      15.916799975500002}},
    {"osd-20.2",
     "r",
     {0, 12067, 0, 5032, 0, 177},
     {0.0, 2.4674439665000003, 0.0, 6.793247484, 0.0, 10.5407999115}},
    {"osd-20.2",
     "rw",
     {0, 9, 0, 8, 8, 0},
     {0.0, 0.0287999955, 0.0, 0.040799996000000005, 0.13439999600000002, 0.0}},
};

// A decode failure records a non-fatal failure and yields an empty set. The at() calls in the
// callers then throw, and gtest reports that as a failure.
adminsock::HistogramSet readDump(const std::string& file) {
  auto set = adminsock::decodeHistogramDump(test::readTestdata(file));
  EXPECT_TRUE(set) << set.error().message();
  return set ? *set : adminsock::HistogramSet{};
}

TEST(RealAnswersBySize, ClassesHoldTheirRequests) {
  for (const auto& want : kByClass) {
    SCOPED_TRACE(want.dir + " " + want.key);
    const auto set = readDump(want.dir + "/osd.0.perf_histogram_dump.json");
    // The spec is looked up by key; if two specs shared a key, the later one would be used.
    const HistogramSpec* row = nullptr;
    for (const auto& r : histogramSpecs) {
      if (r.key == want.key) row = &r;
    }
    ASSERT_NE(row, nullptr);
    const adminsock::Histogram& h = set.at(std::string(row->dumpName));
    // Axis 0 is latency in nanoseconds, axis 1 size.
    const auto got = convertBySizeClass(h, 0, 1, 1e-9);
    // All six classes must be present, each with the 30 buckets of the latency axis, and with sums
    // equal within EXPECT_DOUBLE_EQ's few-ulp margin.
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
  // For every release, both OSDs and every histogram spec, the per-class histograms are added
  // bound by bound. They must rebuild the histogram made from the row sums of the matrix
  // (marginalCounts at 0).
  for (const auto& release : test::releases()) {
    const std::string& dir = release.dir;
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
        // The sums are added in a different order than the whole histogram's, so only a relative
        // gap of 1e-12 is allowed. Buckets and counts are integers and must match exactly.
        EXPECT_NEAR(added.sum, whole.sum, whole.sum * 1e-12);
      }
    }
  }
}

}  // namespace
}  // namespace kelvo::collector
