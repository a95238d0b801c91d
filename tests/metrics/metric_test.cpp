/*
 * Checks metric descriptions and constant samples built from them. A `Desc` records a validation
 * failure that `error()` exposes, instead of refusing to exist. `newConstMetric` and
 * `newConstHistogram` return a result holding either the metric or an error whose message the
 * tests compare exactly. Label values are given in the description's label order and paired by
 * position.
 */
#include "metrics/metric.h"

#include <gtest/gtest.h>

namespace kelvo::metrics {
namespace {

struct DescCase {
  std::string name;
  std::vector<std::string> labels;
  // An empty string means the case must validate.
  std::string error;  // empty: valid
};

TEST(Desc, ValidatesNameAndLabelNames) {
  // Metric names accept ':', but label names refuse it. A leading digit, '-', non-ASCII bytes, an
  // empty name, "__name__" and a repeated label name are all refused.
  const DescCase cases[] = {
      {"ceph_osd_op_w_latency_seconds", {"ceph_daemon", "host"}, ""},
      {"a:b_c9", {"_x", "Y9"}, ""},
      {"", {}, "\"\" is not a valid metric name"},
      {"9lives", {}, "\"9lives\" is not a valid metric name"},
      {"a-b", {}, "\"a-b\" is not a valid metric name"},
      {"caf\xc3\xa9", {}, "\"caf\xc3\xa9\" is not a valid metric name"},
      {"m", {"a:b"}, "\"a:b\" is not a valid label name for metric \"m\""},
      {"m", {"1a"}, "\"1a\" is not a valid label name for metric \"m\""},
      {"m", {""}, "\"\" is not a valid label name for metric \"m\""},
      {"m", {"__name__"}, "\"__name__\" is not a valid label name for metric \"m\""},
      {"m", {"a", "b", "a"}, "duplicate label name \"a\" for metric \"m\""},
  };
  for (const auto& c : cases) {
    Desc d(c.name, "help", c.labels);
    if (c.error.empty()) {
      // The streamed message is built only when the expectation fails, that is when `error()`
      // holds a value.
      EXPECT_FALSE(d.error()) << c.name << ": " << d.error()->message();
    } else {
      ASSERT_TRUE(d.error()) << c.name;
      EXPECT_EQ(d.error()->message(), c.error);
    }
  }
}

TEST(NewConstMetric, SortsLabelPairsByName) {
  Desc d("m", "help", {"host", "ceph_daemon"});
  // The values pair by position with "host" and "ceph_daemon", giving host=node1 and
  // ceph_daemon=osd.3. Sorting then puts ceph_daemon first.
  auto m = newConstMetric(d, MetricType::Gauge, 2.5, {"node1", "osd.3"});
  ASSERT_TRUE(m) << m.error().message();
  // The metric keeps a pointer to the description, so `d` must outlive it.
  EXPECT_EQ(m->desc, &d);
  EXPECT_EQ(m->type, MetricType::Gauge);
  EXPECT_EQ(m->value, 2.5);
  EXPECT_EQ(m->labels, (std::vector<LabelPair>{{"ceph_daemon", "osd.3"}, {"host", "node1"}}));
}

TEST(NewConstMetric, Refusals) {
  Desc good("m", "help", {"ceph_daemon", "host"});
  Desc bad("bad name", "help", {});
  struct Case {
    const Desc* desc;
    MetricType type;
    std::vector<std::string> values;
    std::string error;
  };
  // The cardinality message lists the values it got, and an invalid byte is shown escaped. A
  // description's own error is returned as it is, and only counter, gauge or untyped types are
  // accepted.
  const Case cases[] = {
      {&good,
       MetricType::Counter,
       {"osd.0"},
       "inconsistent label cardinality: expected 2 label values but got 1 in [\"osd.0\"]"},
      {&good,
       MetricType::Counter,
       {"osd.0", "h", "x"},
       "inconsistent label cardinality: expected 2 label values but got 3 in "
       "[\"osd.0\", \"h\", \"x\"]"},
      {&good,
       MetricType::Gauge,
       {"osd.0", "bad\xff"},
       "label value \"bad\\xff\" is not valid UTF-8"},
      {&bad, MetricType::Gauge, {}, "\"bad name\" is not a valid metric name"},
      {&good,
       MetricType::Histogram,
       {"osd.0", "h"},
       "metric \"m\": a constant sample must be a counter, gauge or untyped"},
  };
  for (const auto& c : cases) {
    auto m = newConstMetric(*c.desc, c.type, 1, c.values);
    ASSERT_FALSE(m) << c.error;
    EXPECT_EQ(m.error().message(), c.error);
  }
}

TEST(NewConstHistogram, TakesBucketsInAscendingOrderAsTheyAre) {
  Desc d("h_seconds", "help", {"ceph_daemon", "host"});
  // Not monotonic on purpose: the counts are not examined.
  std::map<double, uint64_t> buckets{{0.5, 9}, {0.001, 4}, {0.1, 2}};
  auto m = newConstHistogram(d, 12, 3.25, buckets, {"osd.1", "node1"});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, MetricType::Histogram);
  EXPECT_EQ(m->sampleCount, 12u);
  EXPECT_EQ(m->sampleSum, 3.25);
  EXPECT_EQ(m->buckets, (std::vector<Bucket>{{0.001, 4}, {0.1, 2}, {0.5, 9}}));

  // A label value that is not valid UTF-8 refuses the whole histogram, even though the buckets are
  // fine.
  auto refused = newConstHistogram(d, 1, 1, buckets, {"osd.1", "\xc3"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "label value \"\\xc3\" is not valid UTF-8");
  // One value for two label names is refused, as with constant samples.
  EXPECT_FALSE(newConstHistogram(d, 1, 1, buckets, {"osd.1"}));
}

}  // namespace
}  // namespace kelvo::metrics
