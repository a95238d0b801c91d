/*
 * Checks parsing and formatting of signed nanosecond counts held in int64. parseDuration turns
 * text made of number-and-unit pieces into a count, or into an error whose message quotes the
 * input. formatDuration writes a count back as text. Table cases pin the accepted forms, the exact
 * refusal messages and the formatted spelling. The last test feeds formatDuration's output back
 * into parseDuration to check that the two agree across the int64 range, both edges included.
 */
#include "common/duration.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

// The two int64 edges; kMin's magnitude, 2^63, is one more than kMax, so only a negative input can
// reach it.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// Nanoseconds per unit, so h is 3,600,000,000,000 and the expected counts below read as sums of
// units.
constexpr int64_t us = 1000, ms = 1000 * us, s = 1000 * ms, m = 60 * s, h = 60 * m;

TEST(ParseDuration, Accepts) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // Each input must parse to exactly this count; for example "-2562047h47m16.854775808s" is
  // 9,223,369,200 + 2,820 + 16 seconds plus .854775808, which is 9,223,372,036,854,775,808 ns
  // negated, that is kMin.
  const Case cases[] = {
      // "0" alone and signs
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * s},
      {"+5s", 5 * s},
      {"-5s", -5 * s},
      {"0s", 0},
      // every unit, both micro signs
      {"10ns", 10},
      {"11us", 11 * us},
      {"12\u00B5s", 12 * us},
      {"12\u03BCs", 12 * us},
      {"13ms", 13 * ms},
      {"14s", 14 * s},
      {"15m", 15 * m},
      {"16h", 16 * h},
      // fractions: either side of the point may be empty, trailing zeros are harmless
      {"1.5s", 1'500'000'000},
      {"5.s", 5 * s},
      {".5s", 500 * ms},
      {"1.004s", 1'004 * ms},
      {"1.0040s", 1'004 * ms},
      {"100.00100s", 100 * s + 1 * ms},
      {"0.3333333333333333333h", 20 * m},
      {"0.100000000000000000000h", 6 * m},
      // below a nanosecond is truncated, never rounded up
      {"0.9ns", 0},
      {"1.9ns", 1},
      {"1.0000000009s", 1 * s},
      // digits beyond 63 bits of fraction only lose precision
      {"0.830103483285477580700h", 49 * m + 48 * s + 372'539'827},
      // several pieces, in any order of units
      {"3h30m", 3 * h + 30 * m},
      {"10.5s4m", 4 * m + 10 * s + 500 * ms},
      {"-2m3.4s", -(2 * m + 3 * s + 400 * ms)},
      {"1h2m3s4ms5us6ns", h + 2 * m + 3 * s + 4 * ms + 5 * us + 6},
      {"39h9m14.425s", 39 * h + 9 * m + 14 * s + 425 * ms},
      // exact beyond 2^53
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      // the int64 edges
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const Case& c : cases) {
    auto got = parseDuration(c.in);
    // ASSERT stops at the first refusal and prints its message, since dereferencing got below
    // would be invalid.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseDuration, Refuses) {
  struct Case {
    std::string in;
    std::string message;
  };
  // Messages quote the input, with bytes outside printable text shown as \x escapes, which the raw
  // strings hold literally. The overflow cases pass the int64 range in a single number, a
  // fraction, a later piece's sum and a unit's multiplication.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"1\xffs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
      // beyond the int64 range, in each place where the sum can pass it
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
  };
  for (const Case& c : cases) {
    auto got = parseDuration(c.in);
    // The streamed *got is only evaluated when the assertion fails, that is when a value is
    // present.
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.message) << c.in;
  }
}

TEST(FormatDuration, Forms) {
  struct Case {
    int64_t in;
    const char* want;
  };
  // Below 1µs a count is written in ns, below 1ms in µs with the micro sign U+00B5, and below 1s
  // in ms. From a minute on, h and m lead with s always present, as in 1h0m0s, and fractions drop
  // trailing zeros.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {1 * us, "1\u00B5s"},
      {12'500, "12.5\u00B5s"},
      {1'001, "1.001\u00B5s"},
      {999'999, "999.999\u00B5s"},
      {1 * ms, "1ms"},
      {250 * ms, "250ms"},
      {1'234'567, "1.234567ms"},
      {2'200'000, "2.2ms"},
      {999'999'999, "999.999999ms"},
      {1 * s, "1s"},
      {2'500'000'000, "2.5s"},
      {1 * s + 1, "1.000000001s"},
      {59 * s + 999'999'999, "59.999999999s"},
      {1 * m, "1m0s"},
      {4 * m + 5 * s + 1 * ms, "4m5.001s"},
      {8 * m + 1, "8m0.000000001s"},
      {1 * h, "1h0m0s"},
      {h + 2 * m + 3 * s + 500 * ms, "1h2m3.5s"},
      {100 * h, "100h0m0s"},
      {-1'500'000'000, "-1.5s"},
      {-850, "-850ns"},
      {-12'500, "-12.5\u00B5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in;
}

TEST(FormatDuration, ParsesBackToTheSameCount) {
  const int64_t values[] = {0,          1,     -1,       999,      1'001,  999'999, 1'234'567,
                            -1'234'567, s - 1, s + 1,    m,        -m - 1, h + 1,   123 * h + 17,
                            kMax,       kMin,  kMax - 1, kMin + 1, 5 * s,  7 * us};
  // Each value, kMin and kMax included, must come back unchanged, so the formatted spelling never
  // loses a nanosecond.
  for (int64_t v : values) {
    std::string text = formatDuration(v);
    auto back = parseDuration(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
    EXPECT_EQ(*back, v) << text;
  }
}

}  // namespace
}  // namespace kelvo
