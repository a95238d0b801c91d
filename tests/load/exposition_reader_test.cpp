// The readers that judge the load tests' answers must refuse broken answers, or those tests
// would pass on anything.
#include <string>

#include <gtest/gtest.h>

#include "load/load_support.h"
#include "metrics.pb.h"

namespace kelvo::test {
namespace {

// Three families: a histogram with one series whose buckets 1 and 3 end in +Inf equal to _count 3;
// a gauge whose second host value uses every escape the reader accepts; and an untyped sample with
// an exponent value and a timestamp.
const std::string kGood =
    "# HELP ceph_osd_op_w_size_bytes Size of client write operations in bytes\n"
    "# TYPE ceph_osd_op_w_size_bytes histogram\n"
    "ceph_osd_op_w_size_bytes_bucket{ceph_daemon=\"osd.1\",host=\"h\",le=\"512\"} 1\n"
    "ceph_osd_op_w_size_bytes_bucket{ceph_daemon=\"osd.1\",host=\"h\",le=\"+Inf\"} 3\n"
    "ceph_osd_op_w_size_bytes_sum{ceph_daemon=\"osd.1\",host=\"h\"} 4096\n"
    "ceph_osd_op_w_size_bytes_count{ceph_daemon=\"osd.1\",host=\"h\"} 3\n"
    "# HELP ceph_osd_perf_scrape_success 1 if ok\n"
    "# TYPE ceph_osd_perf_scrape_success gauge\n"
    "ceph_osd_perf_scrape_success{ceph_daemon=\"osd.1\",host=\"h\"} 1\n"
    "ceph_osd_perf_scrape_success{ceph_daemon=\"osd.2\",host=\"a \\\"b\\\" \\\\ \\n\"} 0\n"
    "up 1e-3 1700000000000\n";

TEST(TextReader, ReadsAWellFormedAnswer) {
  auto got = parseText(kGood);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  const Family& h = got->at("ceph_osd_op_w_size_bytes");
  EXPECT_EQ(h.type, "histogram");
  ASSERT_EQ(h.series.size(), 1u);
  // A histogram series is stored as its _count, 3, not its sum.
  EXPECT_EQ(h.series.begin()->second, 3);
  const Family& g = got->at("ceph_osd_perf_scrape_success");
  // The key holds the host value unescaped.
  EXPECT_EQ(g.series.at({{"ceph_daemon", "osd.2"}, {"host", "a \"b\" \\ \n"}}), 0);
  EXPECT_EQ(got->at("up").type, "untyped");
}

TEST(TextReader, RefusesBrokenAnswers) {
  // Replaces only the first occurrence, so each case changes one place in kGood. In "unknown type"
  // that place is the success family's TYPE line; in "not UTF-8" and "unclosed labels" it is the
  // osd.1 success sample.
  auto replace = [](std::string from, std::string_view what, std::string_view with) {
    from.replace(from.find(what), what.size(), with);
    return from;
  };
  const struct {
    const char* why;
    std::string body;
  } cases[] = {
      {"cut off", kGood.substr(0, kGood.size() - 5)},
      {"split family", kGood + "ceph_osd_perf_scrape_success{ceph_daemon=\"osd.3\"} 1\n"},
      {"repeated series", kGood + "up 2\n"},
      {"not cumulative", replace(kGood, "le=\"+Inf\"} 3", "le=\"+Inf\"} 0")},
      {"+Inf differs from count", replace(kGood, "_count{ceph_daemon=\"osd.1\",host=\"h\"} 3",
                                          "_count{ceph_daemon=\"osd.1\",host=\"h\"} 4")},
      {"no +Inf bucket", replace(kGood, "le=\"+Inf\"", "le=\"1024\"")},
      {"no count",
       replace(kGood, "ceph_osd_op_w_size_bytes_count{ceph_daemon=\"osd.1\",host=\"h\"} 3\n", "")},
      {"bad escape", replace(kGood, "\\\\ \\n", "\\t")},
      {"bad value", replace(kGood, "up 1e-3", "up one")},
      {"no value", replace(kGood, "up 1e-3 1700000000000", "up")},
      {"unclosed labels", replace(kGood, "host=\"h\"} 1\n", "host=\"h\" 1\n")},
      {"repeated label", replace(kGood, "{ceph_daemon=\"osd.1\",host=\"h\"} 1",
                                 "{ceph_daemon=\"osd.1\",ceph_daemon=\"osd.1\"} 1")},
      {"TYPE after samples", kGood + "# TYPE up gauge\n"},
      {"unknown type", replace(kGood, "gauge\n", "meter\n")},
      {"bad name", replace(kGood, "\nup ", "\n9up ")},
      {"not UTF-8", replace(kGood, "host=\"h\"} 1\n", "host=\"\xff\"} 1\n")},
  };
  // Each case only has to be refused; which check refuses it is not tested, and why serves as the
  // failure message.
  for (const auto& c : cases) {
    EXPECT_FALSE(parseText(c.body)) << c.why;
  }
}

// Frames a family as parseDelimited expects: its size as a varint of seven bits per byte, the high
// bit set on all but the last byte, then the bytes. A size of 300 gives 0xAC 0x02.
std::string delimited(const io::prometheus::client::MetricFamily& mf) {
  std::string bytes = mf.SerializeAsString();
  std::string out;
  for (uint64_t n = bytes.size();; n >>= 7) {
    out += static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
    if (n <= 0x7f) break;
  }
  return out + bytes;
}

TEST(DelimitedReader, ReadsFamiliesAndRefusesBrokenOnes) {
  namespace pb = io::prometheus::client;
  pb::MetricFamily h;
  h.set_name("ceph_osd_op_r_latency_seconds");
  h.set_type(pb::HISTOGRAM);
  auto* m = h.add_metric();
  auto* l = m->add_label();
  l->set_name("ceph_daemon");
  l->set_value("osd.4");
  m->mutable_histogram()->set_sample_count(5);
  m->mutable_histogram()->set_sample_sum(0.5);
  // Cumulative counts 2 then 5 with no +Inf bucket, which this reader allows; the last bucket
  // equals sample_count 5.
  for (auto [bound, n] : {std::pair{0.1, 2}, {0.2, 5}}) {
    auto* b = m->mutable_histogram()->add_bucket();
    b->set_upper_bound(bound);
    b->set_cumulative_count(static_cast<uint64_t>(n));
  }
  pb::MetricFamily g;
  g.set_name("ceph_osd_perf_scrape_success");
  g.set_type(pb::GAUGE);
  g.add_metric()->mutable_gauge()->set_value(1);

  auto good = parseDelimited(delimited(h) + delimited(g));
  ASSERT_TRUE(good) << good.error().message();
  // A histogram series is valued by its sample_count.
  EXPECT_EQ(good->at("ceph_osd_op_r_latency_seconds").series.at({{"ceph_daemon", "osd.4"}}), 5);
  EXPECT_EQ(good->at("ceph_osd_perf_scrape_success").type, "gauge");

  pb::MetricFamily notCumulative = h;
  // Counts 2 then 1 are no longer cumulative.
  notCumulative.mutable_metric(0)->mutable_histogram()->mutable_bucket(1)->set_cumulative_count(1);
  pb::MetricFamily noValue = g;
  noValue.mutable_metric(0)->clear_gauge();
  // Cutting the last three bytes leaves the length prefix promising more than follows.
  std::string whole = delimited(h);
  const struct {
    const char* why;
    std::string body;
  } cases[] = {
      {"cut off", whole.substr(0, whole.size() - 3)},
      {"repeated family", whole + whole},
      {"not cumulative", delimited(notCumulative)},
      {"gauge without value", delimited(noValue)},
      {"garbage", std::string("\x05\xff\xff\xff\xff\xff", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parseDelimited(c.body)) << c.why;
  }
}

TEST(OsdProblems, NamesWhatIsMissingOrOutOfPlace) {
  // Builds every OSD family: the two status families get the given daemon values, every other
  // family a series of value 1 for each daemon in inHistograms.
  auto families = [](std::vector<std::pair<std::string, double>> status,
                     std::vector<std::string> inHistograms) {
    Families f;
    for (const std::string& name : osdFamilies()) {
      Family& fam = f[name];
      if (name == "ceph_osd_perf_scrape_success" ||
          name == "ceph_osd_perf_scrape_duration_seconds") {
        for (const auto& [d, v] : status) fam.series[{{"ceph_daemon", d}}] = v;
      } else {
        for (const auto& d : inHistograms) fam.series[{{"ceph_daemon", d}}] = 1;
      }
    }
    return f;
  };
  // osd.1 must appear everywhere with success 1; osd.2 only in the status families with success 0.
  const std::set<std::string> healthy = {"osd.1"}, failing = {"osd.2"};
  // This call meets every rule. In the next, osd.2 also has samples in each of the 29 non-status
  // families, one "holds" problem each, hence 29.
  EXPECT_TRUE(
      osdProblems(families({{"osd.1", 1}, {"osd.2", 0}}, {"osd.1"}), healthy, failing).empty());
  // A failed OSD with samples beyond its status, a healthy one marked failed, a missing one,
  // and a stranger.
  EXPECT_EQ(
      osdProblems(families({{"osd.1", 1}, {"osd.2", 0}}, {"osd.1", "osd.2"}), healthy, failing)
          .size(),
      29u);
  // Healthy osd.1 reports success 0.
  EXPECT_FALSE(
      osdProblems(families({{"osd.1", 0}, {"osd.2", 0}}, {"osd.1"}), healthy, failing).empty());
  // osd.1 is missing from all 31 families, giving 31 problems; osd.2, failing and without
  // histogram samples, adds none.
  EXPECT_EQ(osdProblems(families({{"osd.2", 0}}, {}), healthy, failing).size(), 31u);
  // osd.9 is neither healthy nor failing.
  EXPECT_FALSE(
      osdProblems(families({{"osd.1", 1}, {"osd.2", 0}, {"osd.9", 1}}, {"osd.1"}), healthy, failing)
          .empty());
}

}  // namespace
}  // namespace kelvo::test
