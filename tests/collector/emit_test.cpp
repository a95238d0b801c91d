// The collector's descriptors and its two hand-offs: histograms and BlueStore counters.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adminsock/decode.h"
#include "collector/collector.h"
#include "collector/seconds.h"
#include "golden.h"
#include "metrics/metric.h"
#include "support/log_capture.h"

namespace kelvo::collector {
namespace {

using adminsock::Axis;
using adminsock::AxisRange;
using adminsock::BluestoreSection;
using adminsock::Histogram;
using metrics::Bucket;
using metrics::Metric;
using metrics::MetricType;
using test::LogCapture;
// Marks an open end of an axis range in the worked examples below.
constexpr std::nullopt_t none = std::nullopt;

// The two labels that every collector sample here carries, daemon first, then host.
std::vector<metrics::LabelPair> labels(std::string daemon, std::string host) {
  return {{"ceph_daemon", std::move(daemon)}, {"host", std::move(host)}};
}

// The samples of a sink, failing the test on any error in it.
std::vector<Metric> samples(metrics::MetricSink& sink) {
  std::vector<Metric> out;
  // take() drains the sink. An error result is reported as a test failure and dropped, so later
  // size checks count only good samples.
  for (auto& r : sink.take()) {
    if (r) {
      out.push_back(std::move(*r));
    } else {
      ADD_FAILURE() << "error in the sink: " << r.error().message();
    }
  }
  return out;
}

// name = value pairs of counter and gauge samples, in arrival order.
struct Scalar {
  std::string name;
  double value;
  // Defaulted equality lets whole vectors of Scalar be compared in one EXPECT_EQ. PrintTo below
  // makes gtest show a mismatch as name=value.
  bool operator==(const Scalar&) const = default;
};
void PrintTo(const Scalar& s, std::ostream* os) {
  *os << s.name << "=" << s.value;
}

std::vector<Scalar> scalars(const std::vector<Metric>& ms) {
  std::vector<Scalar> out;
  // Keeps only name and value; type and labels are checked separately where they matter.
  for (const auto& m : ms) out.push_back({m.desc->name(), m.value});
  return out;
}

// Family name -> help text of the "# HELP" lines of an exposition.
std::map<std::string, std::string> helpTexts(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    // For a last line without a newline, find returns npos and min clamps it to the text's end.
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with("# HELP ")) {
      line.remove_prefix(7);
      const size_t space = line.find(' ');
      // The name runs up to the first space after "# HELP ", and the rest is the help text.
      // emplace keeps the first text if a name repeats.
      out.emplace(line.substr(0, space), line.substr(space + 1));
    }
    at = end + 1;
  }
  return out;
}

// The families of the real answers' exposition, with their help texts, and the two of the scrape
// status, in groups: latency, size, counters, latency sums, latency counts, success, duration.
TEST(Collector, DescribesEveryFamilyInGroups) {
  // The golden exposition of the first release for osd.0 serves as the reference set of families
  // and help texts.
  const auto help = helpTexts(test::readTestdata(test::goldenPath(test::releases()[0], "osd.0")));
  // No scrape runs in this test; only describe is called.
  Collector c("/nonexistent", std::chrono::seconds(1), 4, "node1");
  std::vector<const metrics::Desc*> descs;
  c.describe(descs);
  // The two extra descriptors are the scrape success and duration families, which have no HELP
  // line in the golden text.
  ASSERT_EQ(descs.size(), help.size() + 2);

  size_t at = 0;
  // Each suffix names a group. The number of golden families ending in it says how many
  // consecutive descriptors, starting where the previous group stopped, must end in it too.
  for (std::string_view tail : {"_latency_seconds", "_size_bytes", "_total", "_sum", "_count"}) {
    const auto n = std::ranges::count_if(help, [&](const auto& h) { return h.first.ends_with(tail); });
    EXPECT_GT(n, 0) << tail;
    for (auto i = 0; i < n; ++i, ++at) EXPECT_TRUE(descs[at]->name().ends_with(tail)) << at;
  }
  ASSERT_EQ(at, help.size());
  EXPECT_EQ(descs[at]->name(), "ceph_osd_perf_scrape_success");
  EXPECT_EQ(descs[at + 1]->name(), "ceph_osd_perf_scrape_duration_seconds");
  EXPECT_EQ(descs[at + 1]->help(),
            "Duration of the last perf histogram dump for this OSD, in seconds");

  // Every descriptor must be free of errors and labelled ceph_daemon then host. Its help must
  // match the golden text unless it is a scrape family. No two descriptors may share a name.
  std::set<std::string> names;
  for (const auto* d : descs) {
    names.insert(d->name());
    EXPECT_FALSE(d->error().has_value()) << d->name();
    EXPECT_EQ(d->labelNames(), (std::vector<std::string>{"ceph_daemon", "host"})) << d->name();
    if (auto h = help.find(d->name()); h != help.end()) {
      EXPECT_EQ(d->help(), h->second) << d->name();
    } else {
      EXPECT_TRUE(d->name().starts_with("ceph_osd_perf_scrape_")) << d->name();
    }
  }
  EXPECT_EQ(names.size(), descs.size());
}

// Whole seconds and the nanosecond remainder are converted apart and then added: 1'500'000'000 ns
// gives 1 + 0.5.
TEST(ScrapeDuration, WholeSecondsPlusTheRemainder) {
  const std::pair<int64_t, double> cases[] = {
      {0, 0},
      {1'500'000'000, 1.5},
      {999'999'999, 0.999999999},
      {3'000'000'001, 3.000000001},
      // A single division gives 8.96411888 here; the two parts added give the next double up.
      {8'964'118'880, 8.0 + 964118880 / 1e9},
  };
  for (auto [ns, want] : cases) EXPECT_EQ(nanosToSeconds(ns), want) << ns;
}

// Every row names what a real OSD reports: a histogram of its histogram dump, a counter of the
// "bluestore" section of its perf dump.
TEST(Catalogue, KeysAreTheNamesTheOsdReports) {
  // The recorded histogram dump and perf dump of osd.0 stand in for a real OSD, and every
  // catalogue key must be found in them.
  const auto set = adminsock::decodeHistogramDump(
      test::readTestdata("osd/osd.0.perf_histogram_dump.json"));
  const auto section = adminsock::decodePerfDump(test::readTestdata("osd/osd.0.perf_dump.json"));
  ASSERT_TRUE(set.has_value() && section.has_value());
  Catalogue cat;
  for (const auto& row : cat.histograms()) {
    EXPECT_TRUE(set->contains(row.entry.dumpName)) << row.entry.dumpName;
  }
  for (const auto& row : cat.counters()) EXPECT_TRUE(section->contains(row.entry.key)) << row.entry.key;
  for (const auto& row : cat.latencies()) {
    EXPECT_TRUE(section->contains(row.entry.key)) << row.entry.key;
  }
}

// familyCount must agree with the number of descriptors that describe actually appends.
TEST(Catalogue, FamilyCountFollowsTheTables) {
  Catalogue cat;
  std::vector<const metrics::Desc*> descs;
  cat.describe(descs);
  EXPECT_EQ(cat.familyCount(), descs.size());
}

Axis axis(std::string name, int64_t quant, std::vector<AxisRange> ranges) {
  Axis a;
  a.Name = std::move(name);
  a.QuantSize = quant;
  a.Ranges = std::move(ranges);
  return a;
}

// OSD 0's write histogram in miniature: rows are latency ranges, columns size ranges.
Histogram workedExample() {
  // Latency ranges are in nanoseconds with a quantum of 100000. The first range of each axis ends
  // at -1, and the last is open. The rows total 7, 4 and 1 requests, 12 in all. The size columns
  // hold 6 requests up to 4095 and 6 from 4096 on.
  Histogram h;
  h.Axes = {axis("Op Latency", 100000, {{none, -1}, {0, 99999}, {100000, 199999}, {200000, none}}),
            axis("Request Size", 512, {{none, -1}, {0, 4095}, {4096, none}})};
  h.Values = {{0, 0, 0}, {0, 5, 2}, {0, 1, 3}, {0, 0, 1}};
  return h;
}

// The same histogram with the axes the other way round: rows are size ranges.
Histogram transposed(const Histogram& h) {
  // Swapping the axes checks that the emitter finds each axis by its name, not by its position.
  Histogram t;
  t.Axes = {h.Axes[1], h.Axes[0]};
  // Values gets as many rows as the original had columns, each as long as the original had rows.
  // Each count is then copied to its swapped position.
  t.Values.assign(h.Values.at(0).size(), std::vector<int64_t>(h.Values.size()));
  for (size_t i = 0; i < h.Values.size(); ++i)
    for (size_t j = 0; j < h.Values[i].size(); ++j) t.Values[j][i] = h.Values[i][j];
  return t;
}

// The catalogue's row for a histogram of the histogram dump.
const HistogramRow& row(const Collector& c, std::string_view dumpName) {
  const auto& rows = c.catalogue().histograms();
  auto it = std::ranges::find_if(rows, [&](const auto& r) { return r.entry.dumpName == dumpName; });
  // On a miss, the failure is recorded and the first row is returned, so the caller still receives
  // a reference and the test goes on.
  if (it == rows.end()) {
    ADD_FAILURE() << "no row for " << dumpName;
    return rows.front();
  }
  return *it;
}

// Dump names of the catalogue's write, read and read-write histogram rows.
constexpr std::string_view writes = "op_w_latency_in_bytes_histogram";
constexpr std::string_view reads = "op_r_latency_out_bytes_histogram";
constexpr std::string_view readWrites = "op_rw_latency_in_bytes_histogram";

// The worked example, whichever axis comes first: the latency histogram (bounds and sum in
// seconds: the latency axis counts nanoseconds) and the size histogram.
TEST(EmitHistogram, LatencyThenSizeWithTheRowsDescriptors) {
  // Only the emit methods are used here; the collector is never asked to scrape.
  Collector c("", std::chrono::nanoseconds(0), 1, "node1");
  for (const Histogram& h : {workedExample(), transposed(workedExample())}) {
    SCOPED_TRACE(h.Axes[0].Name + " first");
    metrics::MetricSink sink;
    LogCapture log;
    c.emitHistogram(sink, h, row(c, writes), "osd.0");

    auto ms = samples(sink);
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[0].desc->name(), "ceph_osd_op_w_latency_seconds");
    EXPECT_EQ(ms[0].type, MetricType::Histogram);
    EXPECT_EQ(ms[0].labels, labels("osd.0", "node1"));
    // Only closed latency ranges give buckets, each bound converted to seconds. 99999 ns is
    // 9.9999e-05 s with 7 requests, and the next bound holds 7 + 4 = 11 cumulatively. The open
    // range's 1 request shows only in the count of 12.
    EXPECT_EQ(ms[0].buckets, (std::vector<Bucket>{{9.9999e-05, 7}, {0.00019999900000000002, 11}}));
    EXPECT_EQ(ms[0].sampleCount, 12u);
    // Closed ranges count at their midpoint and the open one at twice its lower bound: 7 × 49999.5
    // + 4 × 149999.5 + 1 × 400000 = 1349994.5 ns.
    EXPECT_EQ(ms[0].sampleSum, 0.0013499945);

    EXPECT_EQ(ms[1].desc->name(), "ceph_osd_op_w_size_bytes");
    EXPECT_EQ(ms[1].type, MetricType::Histogram);
    EXPECT_EQ(ms[1].labels, labels("osd.0", "node1"));
    // Sizes work the same way: one closed range up to 4095 with 6 requests, and a sum of 6 ×
    // 2047.5 + 6 × 8192 = 61437.
    EXPECT_EQ(ms[1].buckets, (std::vector<Bucket>{{4095, 6}}));
    EXPECT_EQ(ms[1].sampleCount, 12u);
    EXPECT_EQ(ms[1].sampleSum, 61437);
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(EmitHistogram, NoRowsGiveEmptyHistograms) {
  Collector c("", std::chrono::nanoseconds(0), 1, "node1");
  metrics::MetricSink sink;
  Histogram h = workedExample();
  // With no value rows, both histograms are still emitted, with no buckets and a zero count and
  // sum.
  h.Values.clear();
  c.emitHistogram(sink, h, row(c, readWrites), "osd.1");
  auto ms = samples(sink);
  ASSERT_EQ(ms.size(), 2u);
  for (const auto& m : ms) {
    EXPECT_TRUE(m.buckets.empty());
    EXPECT_EQ(m.sampleCount, 0u);
    EXPECT_EQ(m.sampleSum, 0);
  }
  EXPECT_EQ(ms[0].desc->name(), "ceph_osd_op_rw_latency_seconds");
  EXPECT_EQ(ms[1].desc->name(), "ceph_osd_op_rw_size_bytes");
}

TEST(EmitHistogram, AMissingAxisEndsTheCallSilently) {
  Collector c("", std::chrono::nanoseconds(0), 1, "node1");
  // Axes are matched by the names "Op Latency" and "Request Size". Renaming either one makes the
  // call return with no sample and no log line.
  for (auto names : {std::pair{"Op Latency", "Bytes"}, std::pair{"Op Time", "Request Size"}}) {
    Histogram h = workedExample();
    h.Axes[0].Name = names.first;
    h.Axes[1].Name = names.second;
    metrics::MetricSink sink;
    LogCapture log;
    c.emitHistogram(sink, h, row(c, writes), "osd.0");
    EXPECT_TRUE(sink.take().empty()) << names.first << ", " << names.second;
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(EmitHistogram, ARefusedLatencyHistogramDoesNotStopTheSizeHistogram) {
  // A host label that is not valid UTF-8 gets every sample refused. Each refusal is logged, and
  // nothing reaches the sink.
  Collector c("", std::chrono::nanoseconds(0), 1, "bad\xff");
  metrics::MetricSink sink;
  LogCapture log;
  c.emitHistogram(sink, workedExample(), row(c, reads), "osd.12");
  EXPECT_TRUE(sink.take().empty());
  auto lines = log.lines();
  // There are two lines because refusing the latency histogram does not skip the size histogram
  // that follows it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("emit ceph_osd_op_r_latency_seconds for osd.12: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("emit ceph_osd_op_r_size_bytes for osd.12: ")) << lines[1];
  EXPECT_NE(lines[1].find("not valid UTF-8"), std::string::npos) << lines[1];
}

// The worked example's size axis reaches two classes: S0 and S1 (up to 4095), and S2 (open). Each
// class holds the latency histogram of its requests, whichever axis comes first.
TEST(EmitHistogram, BySizeClassAfterTheTwoWhenAskedFor) {
  // The final argument turns on the by-size latency families.
  Collector c("", std::chrono::nanoseconds(0), 1, "node1", true);
  struct Class {
    const char* sizeLe;
    std::vector<Bucket> buckets;
    double sum;
  };
  // Class 4095 takes the first size column, with 5 and 1 requests in the first two latency rows:
  // cumulative 5 then 6, and a sum of 5 × 49999.5 + 149999.5 ns. Class +Inf takes the open column
  // with 2, 3 and 1: cumulative 2 then 5, and a sum of 2 × 49999.5 + 3 × 149999.5 + 400000 ns.
  const Class want[] = {
      {"4095", {{9.9999e-05, 5}, {0.00019999900000000002, 6}}, 0.000399997},
      {"+Inf", {{9.9999e-05, 2}, {0.00019999900000000002, 5}}, 0.0009499975000000001},
  };
  for (const Histogram& h : {workedExample(), transposed(workedExample())}) {
    SCOPED_TRACE(h.Axes[0].Name + " first");
    metrics::MetricSink sink;
    LogCapture log;
    c.emitHistogram(sink, h, row(c, writes), "osd.0");

    auto ms = samples(sink);
    ASSERT_EQ(ms.size(), 4u);
    EXPECT_EQ(ms[0].desc->name(), "ceph_osd_op_w_latency_seconds");
    EXPECT_EQ(ms[1].desc->name(), "ceph_osd_op_w_size_bytes");
    // The by-size samples follow the two plain histograms, one per size class in axis order, each
    // with 6 requests.
    for (size_t i = 0; i < 2; ++i) {
      const Metric& m = ms[2 + i];
      EXPECT_EQ(m.desc->name(), "ceph_osd_op_w_latency_by_size_seconds");
      EXPECT_EQ(m.desc->labelNames(),
                (std::vector<std::string>{"ceph_daemon", "host", "size_le"}));
      EXPECT_EQ(m.type, MetricType::Histogram);
      EXPECT_EQ(m.labels,
                (std::vector<metrics::LabelPair>{
                    {"ceph_daemon", "osd.0"}, {"host", "node1"}, {"size_le", want[i].sizeLe}}));
      EXPECT_EQ(m.buckets, want[i].buckets);
      EXPECT_EQ(m.sampleCount, 6u);
      EXPECT_EQ(m.sampleSum, want[i].sum);
    }
    EXPECT_TRUE(log.lines().empty());
  }

  // size_le as the text format writes a size bound: whole below 1e6, exponent form from there.
  Histogram big = workedExample();
  big.Axes[1].Ranges = {{0, 4194303}, {4194304, 8388607}};
  big.Values = {{0, 0}, {1, 1}, {0, 0}, {0, 0}};
  metrics::MetricSink sink;
  c.emitHistogram(sink, big, row(c, writes), "osd.0");
  std::vector<std::string> sizeLe;
  for (const auto& m : samples(sink)) {
    // Only the by-size samples carry a third label.
    if (m.labels.size() == 3) sizeLe.push_back(m.labels[2].value);
  }
  EXPECT_EQ(sizeLe, (std::vector<std::string>{"4.194303e+06", "+Inf"}));
}

TEST(EmitHistogram, BySizeRefusalsAreLoggedPerClass) {
  Collector c("", std::chrono::nanoseconds(0), 1, "bad\xff", true);
  metrics::MetricSink sink;
  LogCapture log;
  c.emitHistogram(sink, workedExample(), row(c, readWrites), "osd.3");
  EXPECT_TRUE(sink.take().empty());
  auto lines = log.lines();
  // Two lines come from the plain histograms, and one comes from each of the two size classes.
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_TRUE(lines[i].starts_with("emit ceph_osd_op_rw_latency_by_size_seconds for osd.3: "))
        << lines[i];
  }
}

TEST(Catalogue, BySizeFamiliesOnlyWhenAskedFor) {
  for (bool bySize : {false, true}) {
    Catalogue cat(bySize);
    std::vector<const metrics::Desc*> descs;
    cat.describe(descs);
    EXPECT_EQ(cat.familyCount(), descs.size());
    std::vector<std::string> names;
    for (const auto* d : descs) {
      if (d->name().find("_by_size_") != std::string::npos) {
        names.push_back(d->name());
        EXPECT_FALSE(d->error().has_value()) << d->name();
      }
    }
    // After the size histograms, before the BlueStore counters.
    const std::vector<std::string> want = {"ceph_osd_op_w_latency_by_size_seconds",
                                           "ceph_osd_op_r_latency_by_size_seconds",
                                           "ceph_osd_op_rw_latency_by_size_seconds"};
    EXPECT_EQ(names, bySize ? want : std::vector<std::string>{});
    if (bySize) {
      // Searching from the end finds the last size descriptor. base() of that reverse iterator
      // points at the descriptor right after it, which must be the first by-size family.
      auto lastSize = std::ranges::find_if(descs.rbegin(), descs.rend(), [](const auto* d) {
        return d->name().ends_with("_size_bytes");
      });
      ASSERT_NE(lastSize, descs.rend());
      ASSERT_NE(lastSize.base(), descs.end());
      EXPECT_EQ((*lastSize.base())->name(), want[0]);
    }
  }
}

TEST(EmitBluestore, RawValues) {
  struct Case {
    std::string key;
    std::string raw;
    std::vector<Scalar> want;  // empty: a "decode" log line instead
  };
  // A plain counter gives one sample. A latency entry gives its sum and then its count, under two
  // families.
  const std::string ops = "ceph_osd_bluestore_deferred_write_ops_total";
  const std::string sum = "ceph_osd_bluestore_kv_sync_seconds_sum";
  const std::string cnt = "ceph_osd_bluestore_kv_sync_seconds_count";
  // How a value reads is the decoder's matter (its own tests); here, what the emitter makes of it.
  const Case cases[] = {
      {"deferred_write_ops", "12", {{ops, 12}}},
      {"deferred_write_ops", "null", {{ops, 0}}},        // a sample of 0, not none
      {"deferred_write_ops", "-3.5e2", {{ops, -350}}},   // passed on as read
      {"deferred_write_ops", "true", {}},
      // The sum first, then the count.
      {"kv_sync_lat", R"({"avgcount": 4, "sum": 0.02, "avgtime": 0.005})", {{sum, 0.02}, {cnt, 4}}},
      {"kv_sync_lat", "null", {{sum, 0}, {cnt, 0}}},
      // The count as the nearest double.
      {"kv_sync_lat",
       R"({"avgcount": 9007199254740993, "sum": 1})",
       {{sum, 1}, {cnt, 9007199254740992.0}}},
      {"kv_sync_lat",
       R"({"avgcount": 18446744073709551615, "sum": 1})",
       {{sum, 1}, {cnt, 18446744073709551615.0}}},
      // One half undecodable: neither sample.
      {"kv_sync_lat", R"({"avgcount": -1, "sum": 1})", {}},
      {"kv_sync_lat", R"({"avgcount": 1, "sum": "1"})", {}},
      {"kv_sync_lat", "5", {}},
  };
  // Counts above 2^53 are not all exact as doubles: 9007199254740993 comes out as
  // 9007199254740992, and the largest uint64 value comes out as its nearest double.
  Collector c("", std::chrono::nanoseconds(0), 1, "node1");
  for (const auto& tc : cases) {
    // Each case gets a fresh sink and log, so its samples and lines stand alone.
    metrics::MetricSink sink;
    LogCapture log;
    // The section holds one key with its raw JSON text, which emitBluestore decodes itself.
    c.emitBluestore(sink, BluestoreSection{{tc.key, tc.raw}}, "osd.3");
    auto ms = samples(sink);
    EXPECT_EQ(scalars(ms), tc.want) << tc.key << ": " << tc.raw;
    for (const auto& m : ms) {
      EXPECT_EQ(m.type, MetricType::Counter);
      EXPECT_EQ(m.labels, labels("osd.3", "node1"));
    }
    auto lines = log.lines();
    if (tc.want.empty()) {
      ASSERT_EQ(lines.size(), 1u) << tc.raw;
      const std::string prefix = "decode " + tc.key + " for osd.3: ";
      // A bare prefix fails the check: the line must carry more text after it.
      EXPECT_TRUE(lines[0].starts_with(prefix) && lines[0].size() > prefix.size()) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << tc.raw;
    }
  }
}

// Newer releases report the deferred-write counters under other keys: each is read into the
// family of the key it replaces, by the same rules, and the catalogued key wins when both are
// there.
TEST(EmitBluestore, RenamedKeys) {
  struct Case {
    const char* what;
    BluestoreSection section;
    std::vector<Scalar> want;
    std::string logPrefix;  // empty: no log line
  };
  const std::string ops = "ceph_osd_bluestore_deferred_write_ops_total";
  // The newer keys map as listed: submitted_deferred_writes to deferred_write_ops_total,
  // issued_deferred_writes to write_deferred_total, and so on. When the catalogued key is present,
  // it alone is read, even when it fails to decode.
  const Case cases[] = {
      {"every newer key",
       {{"submitted_deferred_writes", "11"},
        {"submitted_deferred_write_bytes", "45056"},
        {"issued_deferred_writes", "13"},
        {"issued_deferred_write_bytes", "53248"},
        {"write_big_deferred", "2"}},
       {{ops, 11},
        {"ceph_osd_bluestore_deferred_write_bytes_total", 45056},
        {"ceph_osd_bluestore_write_deferred_total", 13},
        {"ceph_osd_bluestore_write_deferred_bytes_total", 53248},
        {"ceph_osd_bluestore_write_big_deferred_total", 2}},
       ""},
      {"both keys: the catalogued one wins",
       {{"deferred_write_ops", "5"}, {"submitted_deferred_writes", "11"}},
       {{ops, 5}},
       ""},
      {"both keys, the catalogued one undecodable: no fallback",
       {{"deferred_write_ops", "true"}, {"submitted_deferred_writes", "11"}},
       {},
       "decode deferred_write_ops for osd.2: "},
      {"newer key read by the same rules",
       {{"submitted_deferred_writes", "null"}, {"issued_deferred_writes", "-3.5e2"}},
       {{ops, 0}, {"ceph_osd_bluestore_write_deferred_total", -350}},
       ""},
      {"undecodable newer key is logged under its own name",
       {{"submitted_deferred_writes", R"({"value": 1})"}},
       {},
       "decode submitted_deferred_writes for osd.2: "},
      {"the old spelling of an unrelated key is not read",
       {{"bluestore_write_deferred_ops", "7"}, {"write_deferred", "7"}},
       {},
       ""},
  };
  Collector c("", std::chrono::nanoseconds(0), 1, "node1");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    metrics::MetricSink sink;
    LogCapture log;
    c.emitBluestore(sink, tc.section, "osd.2");
    EXPECT_EQ(scalars(samples(sink)), tc.want);
    auto lines = log.lines();
    if (tc.logPrefix.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(tc.logPrefix)) << lines[0];
    }
  }
}

TEST(EmitBluestore, BadOrUnknownEntriesLeaveTheOtherRows) {
  Collector c("", std::chrono::nanoseconds(0), 1, "node1");
  metrics::MetricSink sink;
  LogCapture log;
  // Only the catalogued commiting key is read, into the family spelt committing. Keys outside the
  // catalogue are skipped without a log line, even text that is not JSON.
  const BluestoreSection section{
      {"deferred_write_ops", R"({"x": 1})"},
      {"deferred_write_bytes", "4096"},
      {"state_kv_committing_lat", R"({"avgcount": 1, "sum": 1})"},  // not the OSD's spelling
      {"state_kv_commiting_lat", R"({"avgcount": 2, "sum": 0.5})"},
      {"kv_flush_lat", R"({"avgcount": -2, "sum": 0.5})"},
      {"some_other_counter", "{not even json"},
  };
  c.emitBluestore(sink, section, "osd.7");
  // Only the two decodable catalogued entries give samples. deferred_write_ops has the wrong shape
  // and kv_flush_lat a negative count, so each costs one log line and nothing else.
  EXPECT_EQ(scalars(samples(sink)), (std::vector<Scalar>{
                                        {"ceph_osd_bluestore_deferred_write_bytes_total", 4096},
                                        {"ceph_osd_bluestore_state_kv_committing_seconds_sum", 0.5},
                                        {"ceph_osd_bluestore_state_kv_committing_seconds_count", 2},
                                    }));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("decode deferred_write_ops for osd.7: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("decode kv_flush_lat for osd.7: ")) << lines[1];

  metrics::MetricSink empty;
  // An empty section emits nothing and logs nothing more.
  c.emitBluestore(empty, {}, "osd.7");
  EXPECT_TRUE(empty.take().empty());
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(EmitBluestore, RefusedSamplesFailTheGather) {
  Collector c("", std::chrono::nanoseconds(0), 1, "bad\xff");
  metrics::MetricSink sink;
  c.emitBluestore(sink,
                  {{"deferred_write_ops", "1"}, {"kv_final_lat", R"({"avgcount": 1, "sum": 1})"}},
                  "osd.0");
  auto got = sink.take();
  // Unlike emitHistogram, refused samples here go into the sink as errors: one for the counter,
  // and two for the latency's sum and count.
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("not valid UTF-8"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvo::collector
