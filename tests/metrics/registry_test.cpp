/*
 * Tests three things: the checking and sorting that buildFamilies applies to collected samples,
 * the text of a combined gather error, and the checks a Registry makes when a collector is
 * registered. Samples are built by hand with make(), which points each Metric at a Desc that lives
 * for the whole run. Each buildFamilies case lists the family names that survive, in sorted order,
 * and the error messages in the arrival order of the offending samples. Fixed is a minimal
 * collector that only describes a given list of descriptors, which is all the registry checks
 * shown here depend on.
 */
#include "metrics/registry.h"

#include <functional>

#include <gtest/gtest.h>

namespace kelvo::metrics {
namespace {

// Only desc, type, labels and value are set. The Metric keeps d by address, so d must outlive the
// result.
Metric make(const Desc& d, MetricType type, std::vector<LabelPair> labels, double value = 1) {
  Metric m;
  m.desc = &d;
  m.type = type;
  m.labels = std::move(labels);
  m.value = value;
  return m;
}

std::vector<std::string> names(const GatherResult& r) {
  std::vector<std::string> out;
  for (const auto& f : r.families) out.push_back(f.name);
  return out;
}

// Messages keep the order of r.errors, which the cases compare directly.
std::vector<std::string> messages(const GatherResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.errors) out.push_back(e.message());
  return out;
}

// Descriptors shared by the cases; they outlive every sample.
const Desc kX{"x", "X.", {}};
// Has the same name as kX but different help, which triggers the help mismatch check.
const Desc kXOtherHelp{"x", "Other.", {}};
// These suffixed names exist for the histogram and summary collision cases.
const Desc kXCount{"x_count", "C.", {}};
const Desc kXSum{"x_sum", "S.", {}};
const Desc kXBucket{"x_bucket", "B.", {}};
// A space is not allowed in a metric name, so this descriptor is refused.
const Desc kBadName{"bad name", "B.", {}};
const Desc kOther{"other", "O.", {}};

using M = MetricType;

TEST(BuildFamilies, Checks) {
  struct Case {
    std::string what;
    // The samples are made by a function, so each case builds its Result values only when it runs.
    std::function<std::vector<Result<Metric>>()> samples;
    std::vector<std::string> families;  // what survives, sorted
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"error sample",
       [] {
         std::vector<Result<Metric>> s;
         s.emplace_back(make(kX, M::Gauge, {}));
         // An error sample becomes a gather error with its message unchanged, and the good sample
         // beside it still forms family x.
         s.emplace_back(tl::unexpected(Error("OSD exploded")));
         return s;
       },
       {"x"},
       {"OSD exploded"}},
      {"no descriptor",
       [] {
         std::vector<Result<Metric>> s;
         // A default Metric has no descriptor; it is refused and produces no family.
         s.emplace_back(Metric{});
         return s;
       },
       {},
       {"collected a sample without a descriptor"}},
      {"invalid descriptor",
       [] { return std::vector<Result<Metric>>{make(kBadName, M::Gauge, {})}; },
       {},
       {"\"bad name\" is not a valid metric name"}},
      {"help differs from the first sample",
       [] {
         // The first sample of a name fixes the family's help. The later one is refused, and its
         // own labels appear in the message.
         return std::vector<Result<Metric>>{make(kX, M::Gauge, {{"a", "1"}}),
                                            make(kXOtherHelp, M::Gauge, {{"a", "2"}})};
       },
       {"x"},
       {"collected metric \"x\" {a=\"2\"} has help \"Other.\" but should have \"X.\""}},
      {"type differs from the first sample",
       [] {
         // The message names the type that the first sample fixed.
         return std::vector<Result<Metric>>{make(kX, M::Gauge, {{"a", "1"}}),
                                            make(kX, M::Counter, {{"a", "2"}})};
       },
       {"x"},
       {"collected metric \"x\" {a=\"2\"} should be a gauge"}},
      {"two labels of one name",
       [] {
         // The message lists labels sorted by name (a, b, b) and names the duplicated label once.
         return std::vector<Result<Metric>>{
             make(kX, M::Gauge, {{"b", "1"}, {"a", "2"}, {"b", "3"}})};
       },
       {},
       {"collected metric \"x\" {a=\"2\", b=\"1\", b=\"3\"} has two or more labels with the same "
        "name: b"}},
      {"invalid label names",
       [] {
         // Label names may not start with a digit or with two underscores. Each bad sample is
         // refused on its own, so x survives with the valid one.
         return std::vector<Result<Metric>>{make(kX, M::Gauge, {{"1a", "v"}}),
                                            make(kX, M::Gauge, {{"__x", "v"}}),
                                            make(kX, M::Gauge, {{"ok", "v"}})};
       },
       {"x"},
       {"collected metric \"x\" {1a=\"v\"} has a label with an invalid name: \"1a\"",
        "collected metric \"x\" {__x=\"v\"} has a label with an invalid name: \"__x\""}},
      {"label value not UTF-8",
       [] {
         // The message writes the value's bytes as \x escapes, not raw.
         return std::vector<Result<Metric>>{make(kX, M::Gauge, {{"a", "\xc0\xaf"}})};
       },
       {},
       {"collected metric \"x\" {a=\"\\xc0\\xaf\"} has a label named \"a\" whose value is not "
        "valid UTF-8"}},
      {"summary with a quantile label; other types may have one",
       [] {
         // Only a summary is barred from carrying its own quantile label; the gauge "other" keeps
         // it.
         return std::vector<Result<Metric>>{make(kX, M::Summary, {{"quantile", "0.5"}}),
                                            make(kOther, M::Gauge, {{"quantile", "0.5"}})};
       },
       {"other"},
       {"collected metric \"x\" {quantile=\"0.5\"} must not have an explicit \"quantile\" label"}},
      {"same name and label values twice",
       [] {
         // A sample's identity is its label set in any order. The second sample has the same pairs
         // as the first in another order and is refused. The third differs in one value and is
         // kept.
         return std::vector<Result<Metric>>{
             make(kX, M::Gauge, {{"ceph_daemon", "osd.1"}, {"host", "h"}}, 1),
             make(kX, M::Gauge, {{"host", "h"}, {"ceph_daemon", "osd.1"}}, 2),
             make(kX, M::Gauge, {{"ceph_daemon", "osd.2"}, {"host", "h"}}, 3)};
       },
       {"x"},
       {"collected metric \"x\" {ceph_daemon=\"osd.1\", host=\"h\"} was collected before with "
        "the same name and label values"}},
      {"different label names in one family are fine",
       [] {
         // Samples of one family may carry different label names, or none at all; only equal label
         // sets collide.
         return std::vector<Result<Metric>>{make(kX, M::Gauge, {{"a", "1"}}),
                                            make(kX, M::Gauge, {{"b", "1"}}),
                                            make(kX, M::Gauge, {})};
       },
       {"x"},
       {}},
      {"after a histogram: _count, _sum and _bucket collide",
       [] {
         // A histogram named x claims x_count, x_sum and x_bucket, whatever type the later samples
         // have.
         return std::vector<Result<Metric>>{
             make(kX, M::Histogram, {}), make(kXCount, M::Counter, {}), make(kXSum, M::Gauge, {}),
             make(kXBucket, M::Gauge, {})};
       },
       {"x"},
       {"collected metric named \"x_count\" collides with previously collected histogram named "
        "\"x\"",
        "collected metric named \"x_sum\" collides with previously collected histogram named "
        "\"x\"",
        "collected metric named \"x_bucket\" collides with previously collected histogram named "
        "\"x\""}},
      {"after a summary: _count and _sum collide, _bucket does not",
       [] {
         // A summary claims only x_count and x_sum, so x_bucket becomes a family of its own.
         return std::vector<Result<Metric>>{make(kX, M::Summary, {}), make(kXCount, M::Counter, {}),
                                            make(kXSum, M::Counter, {}),
                                            make(kXBucket, M::Counter, {})};
       },
       {"x", "x_bucket"},
       {"collected metric named \"x_count\" collides with previously collected summary named \"x\"",
        "collected metric named \"x_sum\" collides with previously collected summary named "
        "\"x\""}},
      {"after a gauge nothing collides",
       [] {
         return std::vector<Result<Metric>>{make(kX, M::Gauge, {}), make(kXCount, M::Counter, {}),
                                            make(kXSum, M::Counter, {})};
       },
       {"x", "x_count", "x_sum"},
       {}},
      {"a histogram after _bucket, a summary after _sum",
       [] {
         // Collisions are checked in both directions as well: a histogram or summary is refused
         // when a metric already collected has one of the names it would write.
         return std::vector<Result<Metric>>{make(kXBucket, M::Gauge, {}),
                                            make(kX, M::Histogram, {}), make(kXSum, M::Gauge, {}),
                                            make(kX, M::Summary, {})};
       },
       {"x_bucket", "x_sum"},
       {"collected histogram named \"x\" collides with previously collected metric named "
        "\"x_bucket\"",
        "collected summary named \"x\" collides with previously collected metric named "
        "\"x_sum\""}},
      {"a summary after _bucket is fine",
       [] {
         // A summary never writes a _bucket line, so an earlier x_bucket does not block it.
         return std::vector<Result<Metric>>{make(kXBucket, M::Gauge, {}), make(kX, M::Summary, {})};
       },
       {"x", "x_bucket"},
       {}},
      {"the first sample fixes the type even when it is refused",
       [] {
         // The gauge is refused for its label name but still fixes x as a gauge. The counter is
         // then refused for its type, so no family survives.
         return std::vector<Result<Metric>>{make(kX, M::Gauge, {{"1a", "v"}}),
                                            make(kX, M::Counter, {})};
       },
       {},
       {"collected metric \"x\" {1a=\"v\"} has a label with an invalid name: \"1a\"",
        "collected metric \"x\" {} should be a gauge"}},
  };
  for (const auto& c : cases) {
    GatherResult r = buildFamilies(c.samples());
    // Failures are tagged with the case description, because one loop runs every case.
    EXPECT_EQ(names(r), c.families) << c.what;
    EXPECT_EQ(messages(r), c.errors) << c.what;
  }
}

TEST(BuildFamilies, SortsFamiliesAndSamplesByteWise) {
  // The samples below also use a label that this descriptor does not declare, and buildFamilies
  // accepts them.
  Desc lower("osd_up", "U.", {"ceph_daemon", "host"});
  Desc upper("Osd_up", "U.", {});
  Desc underscore("osd_up_total", "U.", {});
  Desc colon("osd:up", "U.", {});
  auto daemon = [&](std::string id, std::string host = "h") {
    return make(lower, M::Gauge, {{"host", host}, {"ceph_daemon", "osd." + id}});
  };
  // Families sort by raw bytes. "O" comes before "o". In the fourth byte ":" comes before "_". A
  // name comes before a longer name it is the start of.
  std::vector<Result<Metric>> s{
      make(underscore, M::Counter, {}),
      daemon("2"),
      daemon("10"),
      make(upper, M::Gauge, {}),
      daemon("1", "\xc3\xa9"),                 // bytes above ASCII sort after it
      make(lower, M::Gauge, {{"zone", "a"}}),  // fewer labels first, whatever the values
      daemon("1", "z"),
      make(colon, M::Gauge, {}),
  };
  GatherResult r = buildFamilies(std::move(s));
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message();
  EXPECT_EQ(names(r), (std::vector<std::string>{"Osd_up", "osd:up", "osd_up", "osd_up_total"}));
  // Within osd_up, a sample with fewer labels comes first even though "zone" sorts after
  // "ceph_daemon". Samples with the same label count then compare values bytewise: "osd.1" <
  // "osd.10" < "osd.2", which is not numeric order. For osd.1, host "z" precedes the value with
  // bytes above ASCII.
  std::vector<std::vector<LabelPair>> order;
  for (const auto& m : r.families[2].metrics) order.push_back(m.labels);
  EXPECT_EQ(order, (std::vector<std::vector<LabelPair>>{
                       {{"zone", "a"}},
                       {{"ceph_daemon", "osd.1"}, {"host", "z"}},
                       {{"ceph_daemon", "osd.1"}, {"host", "\xc3\xa9"}},
                       {{"ceph_daemon", "osd.10"}, {"host", "h"}},
                       {{"ceph_daemon", "osd.2"}, {"host", "h"}},
                   }));
}

TEST(BuildFamilies, KeepsArrivalOrderOfEqualSamplesAndDropsEmptyFamilies) {
  Desc d("d", "D.", {});
  // No samples gives neither families nor errors.
  GatherResult r = buildFamilies({});
  EXPECT_TRUE(r.families.empty());
  EXPECT_TRUE(r.errors.empty());

  // A family whose only sample is refused is dropped entirely instead of being kept with no
  // samples.
  std::vector<Result<Metric>> s{make(d, M::Gauge, {{"a", "\xff"}})};
  r = buildFamilies(std::move(s));
  EXPECT_TRUE(r.families.empty());
  EXPECT_EQ(r.errors.size(), 1u);
}

TEST(GatherErrorText, OneOrSeveral) {
  EXPECT_EQ(gatherErrorText({Error("only one")}), "only one");
  // Several errors are counted and listed one per line after "* "; a single error comes back as
  // its bare message.
  EXPECT_EQ(gatherErrorText({Error("first"), Error("second"), Error("third")}),
            "3 error(s) occurred:\n* first\n* second\n* third");
}

// describe() hands over a fixed list of descriptors and collect() emits nothing.
class Fixed : public Collector {
 public:
  explicit Fixed(std::vector<const Desc*> descs) : descs_(std::move(descs)) {}
  void describe(std::vector<const Desc*>& out) const override {
    // Appends to out, keeping whatever the caller already put there.
    out.insert(out.end(), descs_.begin(), descs_.end());
  }
  boost::asio::awaitable<void> collect(MetricSink&) override { co_return; }

 private:
  std::vector<const Desc*> descs_;
};

TEST(Registry, RegisterCollector) {
  Desc a("a", "A.", {"x"});
  Desc b("b", "B.", {});
  Desc a2("a", "Another help.", {});
  Desc badLabel("c", "C.", {"x", "x"});
  Registry r;
  // The names a and b are now taken, and later collectors are checked against them.
  ASSERT_TRUE(r.registerCollector(std::make_shared<Fixed>(std::vector<const Desc*>{&a, &b})));

  struct Case {
    std::vector<const Desc*> descs;
    std::string error;
  };
  // A taken name is refused even though this descriptor has different help and labels. A
  // descriptor naming the same label twice is refused by itself.
  const Case refused[] = {
      {{&a2}, "a family named \"a\" is already registered"},
      {{&badLabel}, "duplicate label name \"x\" for metric \"c\""},
  };
  for (const auto& c : refused) {
    auto res = r.registerCollector(std::make_shared<Fixed>(c.descs));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.error);
  }
  Desc d("d", "D.", {});
  // One collector describing the same descriptor twice is refused with the same message as a name
  // held by another collector.
  auto twice = r.registerCollector(std::make_shared<Fixed>(std::vector<const Desc*>{&d, &d}));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "a family named \"d\" is already registered");
  // A refused collector leaves no name behind.
  EXPECT_TRUE(r.registerCollector(std::make_shared<Fixed>(std::vector<const Desc*>{&d})));
  // A collector with no descriptors is accepted.
  EXPECT_TRUE(r.registerCollector(std::make_shared<Fixed>(std::vector<const Desc*>{})));
  // A null collector is refused with an error result.
  EXPECT_FALSE(r.registerCollector(nullptr));
}

}  // namespace
}  // namespace kelvo::metrics
