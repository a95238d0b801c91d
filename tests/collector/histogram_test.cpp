/*
 * Checks the histogram conversion helpers against tables of cases. The helpers find an axis by a
 * name fragment, pick a unit factor from an axis's quant size, and sum a histogram's matrix by row
 * or column. They also turn ranges plus counts into cumulative buckets with a count and a sum, and
 * split a two-axis histogram into one latency histogram per request-size class. Each test builds
 * adminsock Axis and Histogram values by hand, calls one helper and compares with exact equality,
 * including on doubles. So every expected sum is written as the product the conversion forms, not
 * as a rounded figure.
 */
#include "collector/histogram.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::collector {
namespace {

using adminsock::Axis;
using adminsock::AxisRange;
using adminsock::Histogram;
using Buckets = std::map<double, uint64_t>;

// The extremes of int64, used to show that sums and midpoints wrap around instead of saturating or
// failing.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// An absent bound of an AxisRange: none as Min means the range lies below the axis, none as Max
// means the range is open at the top.
constexpr std::nullopt_t none = std::nullopt;

// Quant and ranges default to 0 and empty because the name lookup cases need only names; the other
// tests pass them explicitly.
Axis axis(std::string name, int64_t quant = 0, std::vector<AxisRange> ranges = {}) {
  Axis a;
  a.Name = std::move(name);
  a.QuantSize = quant;
  a.Ranges = std::move(ranges);
  return a;
}

// findAxis returns the index of the first axis whose lower-cased name contains the lower-cased
// fragment, or -1 when none does. An empty fragment matches the first axis. With two matches the
// earlier wins, e.g. "size a" and "size b" give 0. Bytes that are not valid UTF-8 do not stop a
// later ASCII match.
TEST(FindAxis, FirstNameContainingTheFragmentIgnoringCase) {
  struct Case {
    std::vector<std::string> names;
    std::string fragment;
    int64_t want;
  };
  const Case cases[] = {
      {{"Latency (usec)", "Request size (bytes)"}, "size", 1},
      {{"Latency (usec)", "Request size (bytes)"}, "latency", 0},
      {{"LATENCY NS", "Request SIZE"}, "size", 1},
      {{"LATENCY NS", "Request SIZE"}, "latency", 0},
      {{"lat", "bytes"}, "latency", -1},
      {{"Request size", "Latency"}, "SiZe", 0},  // the fragment is lower-cased too
      {{"size a", "size b"}, "size", 0},
      {{"latency by size"}, "size", 0},  // one axis may answer both questions
      {{"latency by size"}, "latency", 0},
      {{}, "size", -1},
      {{"anything"}, "", 0},
      // Letters outside ASCII: those whose lower case is ASCII match, the rest pass unchanged.
      {{"S\u0130ZE"}, "size", 0},
      {{"\u212A"}, "k", 0},
      {{"Gr\u00d6\u00dfe", "Size \u00e9"}, "size \u00e9", 1},
      {{"\xff\xfe size"}, "size", 0},
  };
  for (const auto& c : cases) {
    std::vector<Axis> axes;
    for (const auto& n : c.names) axes.push_back(axis(n));
    EXPECT_EQ(findAxis(axes, c.fragment), c.want) << "fragment " << c.fragment;
  }
}

// The boundary is at 1000 exactly: 999 gives 1e-6 and 1000 gives 1e-9. Zero and every negative
// quant, down to kMin, fall on the 1e-6 side.
TEST(LatencyFactor, MicrosecondsBelowAThousandNanosecondsFromIt) {
  const std::pair<int64_t, double> cases[] = {
      {999, 1e-6}, {0, 1e-6}, {-1, 1e-6}, {kMin, 1e-6}, {1000, 1e-9}, {100000, 1e-9}, {kMax, 1e-9},
  };
  for (auto [quant, want] : cases) EXPECT_EQ(latencyFactor(quant), want) << quant;
}

// Position 0 sums each row, position 1 sums each column. The column count comes from the first
// row, so a longer later row loses its extra cells. Sums use int64 wraparound, e.g. {kMax, 1}
// gives kMin.
TEST(MarginalCounts, RowAndColumnSums) {
  struct Case {
    const char* what;
    std::vector<std::vector<int64_t>> values;
    int64_t pos;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"no rows, rows wanted", {}, 0, {}},
      {"no rows, columns wanted", {}, 1, {}},
      {"row sums whatever the row's length", {{1, 2, 3}, {4}, {}}, 0, {6, 4, 0}},
      {"column sums", {{1, 2, 3}, {4, 5, 6}}, 1, {5, 7, 9}},
      {"a shorter row adds what it has", {{1, 2, 3}, {4}, {}}, 1, {5, 2, 3}},
      {"a longer row's extra cells have no column and are dropped", {{1, 2}, {3, 4, 5}}, 1, {4, 6}},
      {"an empty first row gives no columns", {{}, {1, 2}}, 1, {}},
      {"negative cells lower their sums", {{5, -7}, {-1, 2}}, 0, {-2, 1}},
      {"negative cells lower their sums (columns)", {{5, -7}, {-1, 2}}, 1, {4, -5}},
      {"row sums wrap around", {{kMax, 1}, {kMin, -1}}, 0, {kMin, kMax}},
      {"column sums wrap around", {{kMax}, {2}}, 1, {kMin + 1}},
  };
  for (const auto& c : cases) {
    Histogram h;
    h.Values = c.values;
    EXPECT_EQ(marginalCounts(h, c.pos), c.want) << c.what;
  }
}

// Only the first min(ranges, counts) pairs are used. A negative count becomes 0. Each range with a
// non-negative Max yields a cumulative bucket at Max times the factor. The sum adds count times a
// point per range: (Min+Max)/2 with both bounds, Max alone, 2*Min alone, 0 with neither. Example,
// more ranges than counts: bucket 9 holds 1, bucket 19 holds 1+2=3, there is no bucket at 29, and
// the sum is 1*4.5+2*14.5 = 33.5.
TEST(ConvertToPromHistogram, EdgeCases) {
  struct Case {
    const char* what;
    std::vector<AxisRange> ranges;
    std::vector<int64_t> counts;
    double factor;
    Buckets buckets;
    uint64_t count;
    double sum;
  };
  // Below-range trace: the {none,-1} range counts 10 at -1 and enters the bucket at 9, giving 11
  // and a sum of 10*-1+1*4.5 = -5.5. Wrap trace: kMax+kMax wraps to -2, and halved that gives the
  // sum -1.
  const Case cases[] = {
      {"no counts", {{none, -1}, {0, 9}, {10, none}}, {}, 1, {}, 0, 0},
      {"no ranges", {}, {1, 2}, 1, {}, 0, 0},
      {"zeros give a bucket per non-negative Max",
       {{none, -1}, {0, 9}, {10, 19}, {20, none}},
       {0, 0, 0, 0},
       1,
       {{9, 0}, {19, 0}},
       0,
       0},
      {"more ranges than counts",
       {{0, 9}, {10, 19}, {20, 29}},
       {1, 2},
       1,
       {{9, 1}, {19, 3}},
       3,
       33.5},
      {"more counts than ranges", {{0, 9}}, {1, 2, 3}, 1, {{9, 1}}, 1, 4.5},
      {"a negative count is 0 everywhere",
       {{0, 9}, {10, 19}},
       {-5, 2},
       1,
       {{9, 0}, {19, 2}},
       2,
       29},
      {"the later of two equal Max wins", {{0, 9}, {0, 9}}, {1, 2}, 1, {{9, 3}}, 3, 13.5},
      {"Max 0 is a bound", {{0, 0}}, {3}, 1, {{0, 3}}, 3, 0},
      {"a leading below-range count raises every bucket and lowers the sum",
       {{none, -1}, {0, 9}, {10, none}},
       {10, 1, 0},
       1,
       {{9, 11}},
       11,
       -5.5},
      {"only Min counts twice Min; no bucket", {{0, 9}, {10, none}}, {0, 3}, 1, {{9, 0}}, 3, 60},
      {"neither bound: counted at 0, no bucket",
       {{none, none}, {0, 9}},
       {7, 1},
       1,
       {{9, 8}},
       8,
       4.5},
      {"Min + Max wraps as int64", {{kMax, kMax}}, {1}, 1, {{static_cast<double>(kMax), 1}}, 1, -1},
      // Multiplying by the factor, not dividing by its inverse, gives these bounds.
      {"bounds are products with the factor",
       {{0, 99999}},
       {1},
       1e-6,
       {{0.09999899999999999, 1}},
       1,
       0.049999499999999995},
  };
  // Sums are compared with EXPECT_EQ, not a tolerance, so any change in the order of
  // multiplication or halving shows up here.
  for (const auto& c : cases) {
    PromHistogram p = convertToPromHistogram(c.ranges, c.counts, c.factor);
    EXPECT_EQ(p.buckets, c.buckets) << c.what;
    EXPECT_EQ(p.count, c.count) << c.what;
    EXPECT_EQ(p.sum, c.sum) << c.what;
  }
}

// By size class. The latency axis in these cases counts whole units (factor 1): buckets at 9 and
// 19, a range below the axis and an open top.
const std::vector<AxisRange> kLatency = {{none, -1}, {0, 9}, {10, 19}, {20, none}};
// A size axis with every class present: below the axis, 0-4095, 4096-8191, 8192-16383, then one
// range per class up to an open top.
const std::vector<AxisRange> kSizes = {{none, -1},        {0, 4095},      {4096, 8191},
                                       {8192, 16383},     {16384, 65535}, {65536, 524287},
                                       {524288, 4194303}, {4194304, none}};
// The open top of the size axis goes to this class.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The six size-class bounds in increasing order, as convertBySizeClass reports them when every
// class receives a range.
const std::vector<double> kAllClasses = {4095, 16383, 65535, 524287, 4194303, kInf};

// Latency axis 0, size axis 1, factor 1. Each size range goes to the first class whose bound is at
// or above its Max. A Max of -1 (below the axis) lands in 4095, and an open top lands in +Inf. Per
// latency row, the cells of one class are summed with int64 wraparound, a negative total counts as
// 0, and the resulting column converts like convertToPromHistogram.
TEST(ConvertBySizeClass, Table) {
  struct Class {
    Buckets buckets;
    uint64_t count;
    double sum;
  };
  struct Case {
    const char* what;
    std::vector<AxisRange> sizes;
    std::vector<std::vector<int64_t>> values;  // rows: latency ranges; columns: size ranges
    std::vector<double> classes;               // every class present, in order
    std::map<double, Class> filled;            // the others hold zeros
  };
  // First-case trace: columns 2 (Max 8191) and 3 (Max 16383) both fall in 16383. The latency rows
  // then hold 0, 3, 1 and 2, giving buckets 9:3 and 19:3+1=4 and a count of 6. The open-top row
  // counts at twice its Min of 20, which is 40. In the negative case, class 4095 gets -5+7=2 on
  // row 1, while class 16383 gets -1 on row 2, which becomes 0.
  const Case cases[] = {
      {"mass in one class: 4 KiB and 8 KiB requests share the 16383 class",
       kSizes,
       {{0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 3, 0, 0, 0, 0, 0},
        {0, 0, 1, 0, 0, 0, 0, 0},
        {0, 0, 0, 2, 0, 0, 0, 0}},
       kAllClasses,
       {{16383, {{{9, 3}, {19, 4}}, 6, 3 * 4.5 + 1 * 14.5 + 2 * 40}}}},
      {"mass in several classes",
       kSizes,
       {{0, 0, 0, 0, 0, 0, 0, 0},
        {0, 1, 0, 0, 2, 0, 0, 0},
        {0, 0, 0, 0, 5, 0, 7, 0},
        {0, 0, 0, 0, 0, 0, 0, 0}},
       kAllClasses,
       {{4095, {{{9, 1}, {19, 1}}, 1, 4.5}},
        {65535, {{{9, 2}, {19, 7}}, 7, 2 * 4.5 + 5 * 14.5}},
        {4194303, {{{9, 0}, {19, 7}}, 7, 7 * 14.5}}}},
      {"lowest and highest buckets of both axes",
       kSizes,
       {{2, 0, 0, 0, 0, 0, 0, 1},
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0},
        {4, 0, 0, 0, 0, 0, 0, 8}},
       kAllClasses,
       // Below the size axis is at or below 4095; below the latency axis counts at Max -1.
       {{4095, {{{9, 2}, {19, 2}}, 6, 2 * -1.0 + 4 * 40}},
        {kInf, {{{9, 1}, {19, 1}}, 9, 1 * -1.0 + 8 * 40}}}},
      {"classes without a range are left out",
       {{0, 4095}, {4096, 1048575}, {1048576, none}},
       {{0, 0, 0}, {1, 2, 3}, {0, 0, 0}, {0, 0, 0}},
       {4095, 4194303, kInf},
       {{4095, {{{9, 1}, {19, 1}}, 1, 4.5}},
        {4194303, {{{9, 2}, {19, 2}}, 2, 9}},
        {kInf, {{{9, 3}, {19, 3}}, 3, 13.5}}}},
      {"bounds off the class bounds: a range goes to the first class at or above its Max",
       {{0, 5000}, {5001, 70000}, {70001, 600000}, {600001, 5000000}, {0, 4095}},
       {{0, 0, 0, 0, 0}, {1, 2, 4, 8, 16}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
       {4095, 16383, 524287, 4194303, kInf},
       {{4095, {{{9, 16}, {19, 16}}, 16, 16 * 4.5}},
        {16383, {{{9, 1}, {19, 1}}, 1, 4.5}},
        {524287, {{{9, 2}, {19, 2}}, 2, 9}},
        {4194303, {{{9, 4}, {19, 4}}, 4, 18}},
        {kInf, {{{9, 8}, {19, 8}}, 8, 36}}}},
      {"a negative class total counts as 0; a negative cell lowers its class",
       {{0, 2047}, {2048, 4095}, {4096, 16383}},
       {{0, 0, 0}, {-5, 7, 3}, {2, 0, -1}, {0, 0, 0}},
       {4095, 16383},
       {{4095, {{{9, 2}, {19, 4}}, 4, 2 * 4.5 + 2 * 14.5}},
        {16383, {{{9, 3}, {19, 3}}, 3, 3 * 4.5}}}},
      {"a class total wraps around as the marginal does, and then counts as 0",
       {{0, 2047}, {2048, 4095}, {4096, 16383}},
       {{0, 0, 0}, {kMax, 1, kMax}, {0, 0, 1}, {0, 0, 0}},
       {4095, 16383},
       {{16383,
         {{{9, uint64_t(kMax)}, {19, uint64_t(kMax) + 1}},
          uint64_t(kMax) + 1,
          double(kMax) * 4.5 + 14.5}}}},
      {"ragged rows: cells without a size range have no class; short rows add what they have",
       {{0, 4095}, {4096, 16383}},
       {{0, 0, 0}, {1}, {0, 2, 9}, {}},
       {4095, 16383},
       {{4095, {{{9, 1}, {19, 1}}, 1, 4.5}}, {16383, {{{9, 0}, {19, 2}}, 2, 29}}}},
      {"no rows: every class present, empty", kSizes, {}, kAllClasses, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Histogram h;
    // Latency first and size second, matching the axis indices 0 and 1 passed to
    // convertBySizeClass.
    h.Axes = {axis("Latency", 0, kLatency), axis("Request size", 512, c.sizes)};
    h.Values = c.values;
    const auto got = convertBySizeClass(h, 0, 1, 1);
    std::vector<double> bounds;
    for (const auto& g : got) bounds.push_back(g.sizeLe);
    // Classes come back in increasing bound order, and only those that some size range reaches.
    // With no rows, the classes still follow the ranges, as the last case shows.
    EXPECT_EQ(bounds, c.classes);
    for (const auto& g : got) {
      SCOPED_TRACE(g.sizeLe);
      auto it = c.filled.find(g.sizeLe);
      // With rows present, an empty class still gets one bucket per non-negative latency Max, at
      // zero. With no rows there are no counts, so there are no buckets.
      if (it == c.filled.end()) {
        // A class without requests: every bucket of the latency axis, each at 0.
        EXPECT_EQ(g.latency.buckets, c.values.empty() ? Buckets{} : (Buckets{{9, 0}, {19, 0}}));
        EXPECT_EQ(g.latency.count, 0u);
        EXPECT_EQ(g.latency.sum, 0);
        continue;
      }
      EXPECT_EQ(g.latency.buckets, it->second.buckets);
      EXPECT_EQ(g.latency.count, it->second.count);
      EXPECT_EQ(g.latency.sum, it->second.sum);
    }
  }
}

}  // namespace
}  // namespace kelvo::collector
