/*
 * Tests the exposition text writer: how appendNumber formats doubles, and how appendTextFamily
 * lays out HELP, TYPE and sample lines for each metric type. Table cases fix the exact number
 * text, including where exponent notation begins and how NaN and the infinities are spelled. A
 * seeded random check reads every output back with from_chars to prove it round-trips. Another
 * check switches to a comma-decimal C locale to show the output ignores it. The family cases cover
 * escaping, summary quantile lines and cumulative histogram buckets with a final +Inf bucket.
 */
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "metrics/text_format.h"
#include "support/files.h"

namespace kelvo::metrics {
namespace {

std::string number(double v) {
  std::string s;
  appendNumber(s, v);
  return s;
}

TEST(AppendNumber, ShortestRoundTripInGoLayout) {
  const double inf = std::numeric_limits<double>::infinity();
  // Exponent form is used from 1e6 up and below 1e-4, with a sign and at least two exponent
  // digits; between those bounds numbers are plain decimals. Each value gets the fewest digits
  // that read back exactly, so 0.1+0.2 needs 17 significant digits. Negative zero prints as "0".
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.5, "0.5"},
      {-1234.5, "-1234.5"},
      {100000, "100000"},
      {999999, "999999"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-2.5e7, "-2.5e+07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-5, "1e-05"},
      {9.9999e-05, "9.9999e-05"},
      {0.00019999900000000002, "0.00019999900000000002"},
      {0.0013499945, "0.0013499945"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(number(v), want) << want;
}

TEST(AppendNumber, ReadsBackAsTheSameDouble) {
  // A fixed seed gives the same 20000 values on every run. Random bit patterns reach subnormals
  // and extreme exponents that typical values never hit.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    double v = std::bit_cast<double>(rng());
    // NaN never compares equal to itself, and the infinities are covered by the table above.
    if (!std::isfinite(v)) continue;
    std::string s = number(v);
    double back = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), back);
    // The parse must consume the whole string, so no trailing text slips through.
    ASSERT_TRUE(ec == std::errc() && end == s.data() + s.size()) << s;
    ASSERT_EQ(back, v) << s;
  }
}

// Makes a comma-decimal locale current: an installed one, else one compiled into a private
// directory. Returns false when neither works.
bool useCommaDecimalLocale() {
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
    if (std::setlocale(LC_ALL, name)) return true;
  }
  // The locale's data is loaded once set; the files are no longer needed.
  test::TempDir dir;
  // localedef compiles the locale into the temporary directory, and LOCPATH points the C library's
  // locale lookup there.
  std::string cmd = "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8") + " >/dev/null 2>&1";
  bool built = std::system(cmd.c_str()) == 0;
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  // When localedef fails, && stops before setlocale and the function returns false.
  return built && std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(AppendNumber, IgnoresTheCLocale) {
  if (!useCommaDecimalLocale()) GTEST_SKIP() << "no comma-decimal locale available";
  // The snprintf probe proves the locale really changed the decimal point, so a pass means
  // appendNumber ignored it rather than that the switch silently failed.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  bool commaLocale = std::string(probe) == "1,5";
  // All numbers are formatted before the C locale is restored on the next line. The restore also
  // comes before any ASSERT that could return early and leave the comma locale active for later
  // tests.
  std::string got = number(1.5) + " " + number(1234567.5) + " " + number(9.9999e-05);
  std::setlocale(LC_ALL, "C");
  ASSERT_TRUE(commaLocale) << "the locale did not switch the decimal point";
  EXPECT_EQ(got, "1.5 1.2345675e+06 9.9999e-05");
}

// appendTextFamily takes name and help from the family, so this descriptor's help never appears in
// the output.
Desc helpDesc{"x", "unused", {}};

Metric sample(std::vector<LabelPair> labels) {
  Metric m;
  m.desc = &helpDesc;
  m.labels = std::move(labels);
  return m;
}

TEST(AppendTextFamily, EachType) {
  // The path value holds a backslash, quotes and a newline, and each must be escaped in the label
  // value.
  Metric counter = sample({{"ceph_daemon", "osd.0"}, {"path", "C:\\dir \"q\"\nnext"}});
  counter.value = 1234567;
  Metric gauge = sample({});
  gauge.value = -0.5;
  Metric untyped = sample({{"a", ""}});
  untyped.value = std::nan("");
  Metric summary = sample({{"host", "h"}});
  // Quantiles become samples with a quantile label added after the sample's own labels, followed
  // by _sum and _count lines.
  summary.quantiles = {{0.5, 0.25}, {0.99, 1e-05}};
  summary.sampleCount = 3;
  summary.sampleSum = 1.5;

  struct Case {
    MetricFamily family;
    std::string want;
  };
  // HELP text escapes backslash and newline but leaves quotes alone, while label values escape
  // quotes too. An empty help still gets the space after the name.
  const Case cases[] = {
      {{"c_total",
        "Help with \\ and \"quotes\"\nand a second line.",
        MetricType::Counter,
        {counter}},
       "# HELP c_total Help with \\\\ and \"quotes\"\\nand a second line.\n"
       "# TYPE c_total counter\n"
       "c_total{ceph_daemon=\"osd.0\",path=\"C:\\\\dir \\\"q\\\"\\nnext\"} 1.234567e+06\n"},
      {{"g", "", MetricType::Gauge, {gauge}}, "# HELP g \n# TYPE g gauge\ng -0.5\n"},
      {{"u", "U.", MetricType::Untyped, {untyped}},
       "# HELP u U.\n# TYPE u untyped\nu{a=\"\"} NaN\n"},
      {{"s", "S.", MetricType::Summary, {summary}},
       "# HELP s S.\n# TYPE s summary\n"
       "s{host=\"h\",quantile=\"0.5\"} 0.25\n"
       "s{host=\"h\",quantile=\"0.99\"} 1e-05\n"
       "s_sum{host=\"h\"} 1.5\n"
       "s_count{host=\"h\"} 3\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendTextFamily(out, c.family);
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendTextFamily, HistogramOfTheLatencyExample) {
  Metric h = sample({{"ceph_daemon", "osd.0"}, {"host", "node1"}});
  // Bucket counts are written as given, cumulative. A final +Inf bucket carrying the sample count,
  // 12, follows the two given bounds.
  h.buckets = {{9.9999e-05, 7}, {0.00019999900000000002, 11}};
  h.sampleCount = 12;
  h.sampleSum = 0.0013499945;
  std::string out;
  appendTextFamily(out, {"ceph_osd_op_w_latency_seconds", "Latency.", MetricType::Histogram, {h}});
  EXPECT_EQ(out,
            "# HELP ceph_osd_op_w_latency_seconds Latency.\n"
            "# TYPE ceph_osd_op_w_latency_seconds histogram\n"
            "ceph_osd_op_w_latency_seconds_bucket{ceph_daemon=\"osd.0\",host=\"node1\","
            "le=\"9.9999e-05\"} 7\n"
            "ceph_osd_op_w_latency_seconds_bucket{ceph_daemon=\"osd.0\",host=\"node1\","
            "le=\"0.00019999900000000002\"} 11\n"
            "ceph_osd_op_w_latency_seconds_bucket{ceph_daemon=\"osd.0\",host=\"node1\","
            "le=\"+Inf\"} 12\n"
            "ceph_osd_op_w_latency_seconds_sum{ceph_daemon=\"osd.0\",host=\"node1\"} "
            "0.0013499945\n"
            "ceph_osd_op_w_latency_seconds_count{ceph_daemon=\"osd.0\",host=\"node1\"} 12\n");
}

TEST(AppendTextFamily, HistogramEdges) {
  // Without labels, large counts, and a +Inf bound already among the buckets: it is not
  // written twice.
  Metric h = sample({});
  // Counts go through the same number format, so 2000000 is written 2e+06 and 3000001 is written
  // 3.000001e+06.
  h.buckets = {{4095, 2000000}, {std::numeric_limits<double>::infinity(), 3000000}};
  h.sampleCount = 3000001;
  h.sampleSum = -1;
  std::string out;
  appendTextFamily(out, {"b", "B.", MetricType::Histogram, {h}});
  EXPECT_EQ(out,
            "# HELP b B.\n# TYPE b histogram\n"
            "b_bucket{le=\"4095\"} 2e+06\n"
            "b_bucket{le=\"+Inf\"} 3e+06\n"
            "b_sum -1\n"
            "b_count 3.000001e+06\n");
}

}  // namespace
}  // namespace kelvo::metrics
