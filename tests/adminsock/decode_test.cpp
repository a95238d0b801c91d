/*
 * Tests the admin-socket JSON decoders on inputs built in place and on recorded OSD answers.
 * decodePerfDump and decodeHistogramDump share one syntax check over the whole text, and its
 * errors name the character and its byte offset. The histogram decoder fills records with
 * case-insensitive field names, reads null as empty and lets later duplicates win. The perf
 * decoder keeps each BlueStore value's raw text for decodeCounterValue and decodeLatencyValue.
 * Size limits, a nesting limit and an optional deadline bound the work, and any failure fails the
 * whole answer.
 */
#include "adminsock/decode.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_osd.h"

namespace kelvo::adminsock {
namespace {

using namespace std::string_literals;

// Syntax is checked over the whole answer, also inside values that are skipped. Each body is
// wrapped as the value of an unknown key of a histogram dump, and tried bare as well.
struct SyntaxCase {
  // Inserted verbatim, so it may carry broken UTF-8 or control bytes.
  std::string value;
  std::string error;  // expected error text of the bare value; empty = valid
  // Prints the JSON text rather than raw bytes, so a failing case is shown by its input.
  friend void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.value; }
};

class Syntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(Syntax, WholeAnswerIsChecked) {
  const auto& c = GetParam();
  // In the wrapped form the value sits under a top-level key the histogram decoder does not keep,
  // so only the syntax check can fail it. Its offsets differ, which is why only the bare error
  // text is compared.
  const std::string wrapped = R"({"osd": {}, "skipped": )" + c.value + "}";
  auto bare = decodePerfDump(R"({"bluestore": {"x": )" + c.value + "}}");
  auto inSkipped = decodeHistogramDump(wrapped);
  if (c.error.empty()) {
    EXPECT_TRUE(bare.has_value()) << bare.error().message();
    EXPECT_TRUE(inSkipped.has_value()) << inSkipped.error().message();
  } else {
    // ASSERT stops the case before error() would be read from a result that holds a value.
    ASSERT_FALSE(bare.has_value());
    EXPECT_FALSE(inSkipped.has_value());
    EXPECT_EQ(bare.error().message(), c.error);
  }
}

// Offsets count from the start of {"bluestore": {"x": , whose value begins at offset 20.
INSTANTIATE_TEST_SUITE_P(
    Json, Syntax,
    ::testing::Values(
        // Numbers: any size passes where nothing converts them.
        SyntaxCase{"0", ""}, SyntaxCase{"-0", ""}, SyntaxCase{"1e400", ""},
        SyntaxCase{"18446744073709551616", ""}, SyntaxCase{"-1.5E+3", ""},
        SyntaxCase{"123456789012345678901234567890.5e-999999", ""},
        SyntaxCase{"01", "invalid character '1' after object key:value pair at offset 21"},
        SyntaxCase{"-01", "invalid character '1' after object key:value pair at offset 22"},
        SyntaxCase{"1.",
                   "invalid character '}' after decimal point in numeric literal at offset 22"},
        SyntaxCase{".5", "invalid character '.' looking for beginning of value at offset 20"},
        SyntaxCase{"+1", "invalid character '+' looking for beginning of value at offset 20"},
        SyntaxCase{"1e", "invalid character '}' in exponent of numeric literal at offset 22"},
        SyntaxCase{"1e+", "invalid character '}' in exponent of numeric literal at offset 23"},
        SyntaxCase{"-", "invalid character '}' in numeric literal at offset 21"},
        SyntaxCase{"NaN", "invalid character 'N' looking for beginning of value at offset 20"},
        SyntaxCase{"Infinity", "invalid character 'I' looking for beginning of value at offset 20"},
        SyntaxCase{"-Infinity", "invalid character 'I' in numeric literal at offset 21"},
        // Literals.
        SyntaxCase{"true", ""}, SyntaxCase{"false", ""}, SyntaxCase{"null", ""},
        SyntaxCase{"nul", "invalid character '}' in literal null (expecting 'l') at offset 23"},
        SyntaxCase{"True", "invalid character 'T' looking for beginning of value at offset 20"},
        // Containers.
        SyntaxCase{" [ ] ", ""}, SyntaxCase{"{ }", ""}, SyntaxCase{R"([{"a":[{}]},[]])", ""},
        SyntaxCase{"[1,]", "invalid character ']' looking for beginning of value at offset 23"},
        SyntaxCase{R"({"a":1,})",
                   "invalid character '}' looking for beginning of object key string at offset 27"},
        SyntaxCase{"[1 2]", "invalid character '2' after array element at offset 23"},
        SyntaxCase{R"({"a" 1})", "invalid character '1' after object key at offset 25"},
        SyntaxCase{R"({"a":1 "b":2})",
                   "invalid character '\"' after object key:value pair at offset 27"},
        SyntaxCase{"{1:2}",
                   "invalid character '1' looking for beginning of object key string at offset 21"},
        SyntaxCase{"[1 // c\n]", "invalid character '/' after array element at offset 23"},
        SyntaxCase{"/* c */ 1",
                   "invalid character '/' looking for beginning of value at offset 20"},
        SyntaxCase{"'a'", "invalid character '\\'' looking for beginning of value at offset 20"},
        // Strings: escapes, control characters, UTF-8.
        SyntaxCase{R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", ""},
        SyntaxCase{"\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", ""},
        SyntaxCase{"\"a\tb\"", "invalid character '\\t' in string literal at offset 22"},
        SyntaxCase{"\"a\x01\"", "invalid character '\\x01' in string literal at offset 22"},
        SyntaxCase{R"("\x")", "invalid character 'x' in string escape code at offset 22"},
        SyntaxCase{R"("\u12G4")",
                   "invalid character 'G' in \\u hexadecimal character escape at offset 25"},
        SyntaxCase{R"("\ud800")",
                   "invalid \\u escape: high surrogate without its low half at offset 21"},
        SyntaxCase{R"("\ud800\u0041")",
                   "invalid \\u escape: high surrogate without its low half at offset 21"},
        SyntaxCase{R"("\udc00")", "invalid \\u escape: lone low surrogate at offset 21"},
        SyntaxCase{"\"\xFF\"", "invalid UTF-8 in string at offset 21"},
        SyntaxCase{"\"\xC0\xAF\"", "invalid UTF-8 in string at offset 21"},          // overlong
        SyntaxCase{"\"\xED\xA0\x80\"", "invalid UTF-8 in string at offset 21"},      // surrogate
        SyntaxCase{"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string at offset 21"},  // > U+10FFFF
        SyntaxCase{"\"\xE2\x82\"", "invalid UTF-8 in string at offset 21"},          // cut short
        SyntaxCase{"\"abcdefghijklmnop\\u00e9abcdefghij\xC3\xA9xyz\\n\"", ""},
        SyntaxCase{"\"abcdefghijklmnop\x1f\"",
                   "invalid character '\\x1f' in string literal at offset 37"},
        SyntaxCase{"\"abcdefghijklmnop\xC3\"", "invalid UTF-8 in string at offset 37"},
        SyntaxCase{"\"abc", "unexpected end of JSON input"},
        SyntaxCase{"\"abc}}", "unexpected end of JSON input"}));

// After the top-level value only space, tab, CR and LF may follow. An empty or blank body counts
// as an end of input, and a plain-text Ceph error is refused at its first byte.
TEST(Syntax, OnlyWhiteSpaceMayFollowTheValue) {
  struct {
    std::string body;
    std::string error;
  } cases[] = {
      {" \t\r\n{}\n ", ""},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{}x", "invalid character 'x' after top-level value at offset 2"},
      {"{}\0"s, "invalid character '\\x00' after top-level value at offset 2"},
      {"{} {}", "invalid character '{' after top-level value at offset 3"},
      {"{", "unexpected end of JSON input"},
      {"ERROR: (22) Invalid argument\ninvalid json\n",
       "invalid character 'E' looking for beginning of value at offset 0"},
  };
  // The s suffix on "{}\0"s keeps the NUL inside the string; without it the literal would end at
  // the NUL and test plain "{}".
  for (const auto& c : cases) {
    auto r = decodeHistogramDump(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.body;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    }
  }
}

// The prefix {"x": opens one level, so 511 brackets reach depth 512 and pass. With 512 brackets
// the depth reaches 513, failing at the 512th '[', offset 5 + 511 = 516.
TEST(Syntax, NestingIsBoundedWithoutExhaustingTheStack) {
  const auto nested = [](int depth) {
    return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(decodeHistogramDump(nested(511)).has_value());
  auto deep = decodeHistogramDump(nested(512));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "exceeded max depth of 512 at offset 516");
  // Unclosed, far beyond the limit.
  EXPECT_FALSE(decodePerfDump(std::string(1'000'000, '[')).has_value());
  EXPECT_FALSE(decodePerfDump(R"({"bluestore":{"x":)" + std::string(100'000, '{')).has_value());
}

// The decoding of histogram dumps into records.

Histogram hist(std::vector<Axis> axes, std::vector<std::vector<int64_t>> values) {
  return Histogram{std::move(axes), std::move(values)};
}

// name becomes the test's name through the generator lambda below, so it must be unique and made
// of letters, digits and underscores.
struct DumpCase {
  std::string name;
  std::string body;
  HistogramSet want;
  friend void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.body; }
};

class HistogramDump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(HistogramDump, Decodes) {
  auto r = decodeHistogramDump(GetParam().body);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, GetParam().want);
}

// Expected axis of the Full and RecordKeysIgnoreCase dumps. A range without min or max keeps
// nullopt there, so {"max": -1} is {nullopt, -1} and {"min": 5} is {5, nullopt}.
const Axis fullAxis{"Latency (usec)", 100000, 0, "log2", {{std::nullopt, -1}, {0, 99999}, {5, {}}}};

// An empty object, a top-level null or a null section give no histograms. Sections other than
// "osd" are skipped, even when they hold values no field could take, like 1e400. In Full, a null
// row becomes an empty row. In NullsLeaveFieldsEmpty, a null axis is Axis{} and a null count is 0.
std::vector<DumpCase> dumpCases() {
  return {
      DumpCase{"Empty", "{}", {}},
      DumpCase{"Null", " null ", {}},
      DumpCase{"NullSection", R"({"osd": null})", {}},
      DumpCase{
          "OtherSectionsSkipped", R"({"bluefs": {"x": [1e400]}, "osd": {}, "mempool": 1})", {}},
      DumpCase{"NullHistogram", R"({"osd": {"h": null}})", {{"h", {}}}},
      DumpCase{"Full",
               R"j({"osd": {"h": {"axes": [{"name": "Latency (usec)", "min": 0,
                   "quant_size": 100000, "buckets": 32, "scale_type": "log2",
                   "ranges": [{"max": -1}, {"min": 0, "max": 99999}, {"min": 5}]}],
                   "values": [[1, 2], [3], null, []]}}})j",
               {{"h", hist({fullAxis}, {{1, 2}, {3}, {}, {}})}}},
      DumpCase{"RecordKeysIgnoreCase",
               R"j({"OSD": {"h": {"Axes": [{"NAME": "Latency (usec)", "Quant_Size": 100000,
                   "MIN": 0, "scale_TYPE": "log2", "RANGES": [{"MAX": -1},
                   {"Min": 0, "mAx": 99999}, {"min": 5}]}]}}})j",
               {{"h", hist({fullAxis}, {})}}},
      DumpCase{
          "MapKeysExact",
          R"({"osd": {"h": {}, "H": {}, "\u0068\u00e9": {}, "abcdefghijk\u00e9lmnopqrstu": {}}})",
          {{"h", {}}, {"H", {}}, {"h\xC3\xA9", {}}, {"abcdefghijk\xC3\xA9lmnopqrstu", {}}}},
      DumpCase{"NullsLeaveFieldsEmpty",
               R"({"osd": {"h": {"axes": [null, {"name": null, "quant_size": null,
                     "ranges": [null, {"min": null, "max": 0}]}], "values": [[null, 7]]}}})",
               {{"h", hist({Axis{}, Axis{"", 0, 0, "", {{}, {std::nullopt, 0}}}}, {{0, 7}})}}},
      DumpCase{
          "NullListsAreEmpty", R"({"osd": {"h": {"axes": null, "values": null}}})", {{"h", {}}}},
      DumpCase{"UnknownKeysSkippedAtEveryLevel",
               R"({"osd": {"h": {"x": {"y": [true, "z"]}, "axes": [{"q": 1.5,
                     "ranges": [{"avg": 1e400}]}]}}, "z": -1})",
               {{"h", hist({Axis{"", 0, 0, "", {{}}}}, {})}}},
      DumpCase{"IntegerLimits",
               R"({"osd": {"h": {"values": [[9223372036854775807, -9223372036854775808, -0]]}}})",
               {{"h", hist({}, {{INT64_MAX, INT64_MIN, 0}})}}},
      DumpCase{"LaterDuplicateWins",
               R"({"osd": {"a": {}}, "osd": {"b": {"values": [[1]], "values": [[2]]},
                     "b": {"values": [[3]]}}})",
               {{"b", hist({}, {{3}})}}},
  };
}

// Counts decode as int64, so IntegerLimits spans INT64_MIN to INT64_MAX and -0 is 0. In
// LaterDuplicateWins the second "osd" replaces the first whole, dropping "a", and the last
// "values" and the last "b" win.
INSTANTIATE_TEST_SUITE_P(Records, HistogramDump, ::testing::ValuesIn(dumpCases()),
                         [](const auto& info) { return info.param.name; });

TEST(HistogramDump, WrongTypesFailTheWholeAnswer) {
  struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"[]", "cannot decode array into an object at offset 0"},
      {R"("osd")", "cannot decode string into an object at offset 0"},
      {R"({"osd": []})", "cannot decode array into an object at offset 8"},
      {R"({"osd": {"h": 1}})", "cannot decode number into an object at offset 14"},
      {R"({"osd": {"h": {"axes": {}}}})", "cannot decode object into a list at offset 23"},
      {R"({"osd": {"h": {"values": [1]}}})", "cannot decode number into a list at offset 26"},
      {R"({"osd": {"h": {"values": [["1"]]}}})",
       "cannot decode string into an integer field at offset 27"},
      {R"({"osd": {"h": {"values": [[1.0]]}}})", "cannot decode number 1.0 into an integer field"},
      {R"({"osd": {"h": {"values": [[9223372036854775808]]}}})",
       "cannot decode number 9223372036854775808 into an integer field"},
      {R"({"osd": {"h": {"values": [[-9223372036854775809]]}}})",
       "cannot decode number -9223372036854775809 into an integer field"},
      {R"({"osd": {"h": {"axes": [{"quant_size": 1.5}]}}})",
       "cannot decode number 1.5 into an integer field"},
      {R"({"osd": {"h": {"axes": [{"quant_size": 1e3}]}}})",
       "cannot decode number 1e3 into an integer field"},
      {R"({"osd": {"h": {"axes": [{"min": "0"}]}}})",
       "cannot decode string into an integer field at offset 32"},
      {R"({"osd": {"h": {"axes": [{"name": 5}]}}})",
       "cannot decode number into a text field at offset 33"},
      {R"({"osd": {"h": {"axes": [{"scale_type": false}]}}})",
       "cannot decode bool into a text field at offset 39"},
      {R"({"osd": {"h": {"axes": [{"ranges": [{"max": true}]}]}}})",
       "cannot decode bool into an integer field at offset 44"},
      {R"({"osd": {"h": {"axes": [1]}}})", "cannot decode number into an object at offset 24"},
      // A histogram that nobody reads fails the answer just the same.
      {R"({"osd": {"unused": {"values": [[18446744073709551616]]}}})",
       "cannot decode number 18446744073709551616 into an integer field"},
      {R"({"osd": {"h": {"values": [[1e400]]}}})",
       "cannot decode number 1e400 into an integer field"},
  };
  for (const auto& c : cases) {
    auto r = decodeHistogramDump(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().message(), c.error) << c.body;
  }
}

// Sizes beyond anything Ceph builds are refused, so that a decoded answer stays a small multiple
// of its bytes. Each list is tried at its limit (accepted) and one item beyond (refused).
TEST(Limits, SizesBeyondTheLimitsAreRefused) {
  // list(3, "0") gives [0,0,0], with items joined by commas and no spaces.
  const auto list = [](size_t n, std::string_view item) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) s += ',';
      s += item;
    }
    return s + "]";
  };
  // Names the histograms h0, h1 and so on so each key is distinct; duplicates would collapse into
  // one and never reach the limit.
  const auto histograms = [](size_t n) {
    std::string s = R"({"osd": {)";
    for (size_t i = 0; i < n; ++i)
      s += (i > 0 ? R"(,"h)" : R"("h)") + std::to_string(i) + R"(":{})";
    return s + "}}";
  };
  // Counters c0, c1 and so on, each with the value 0, kept distinct for the same reason.
  const auto counters = [](size_t n) {
    std::string s = R"({"bluestore": {)";
    for (size_t i = 0; i < n; ++i) s += (i > 0 ? R"(,"c)" : R"("c)") + std::to_string(i) + R"(":0)";
    return s + "}}";
  };
  const auto one = [](std::string histogram) { return R"({"osd": {"lat": )" + histogram + "}}"; };
  struct {
    std::string name;
    std::function<std::string(size_t)> body;
    size_t limit;
    std::string error;
  } cases[] = {
      {"rows", [&](size_t n) { return one(R"({"values": )" + list(n, "[0]") + "}"); },
       maxHistogramRows, R"(histogram "lat": more than 1024 rows)"},
      {"counts in a row",
       [&](size_t n) { return one(R"({"values": [[], )" + list(n, "0") + "]}"); },
       maxHistogramColumns, R"(histogram "lat": more than 1024 counts in a row)"},
      {"axes", [&](size_t n) { return one(R"({"axes": )" + list(n, "{}") + "}"); },
       maxHistogramAxes, R"(histogram "lat": more than 8 axes)"},
      {"buckets",
       [&](size_t n) { return one(R"({"axes": [{"ranges": )" + list(n, R"({"min": 0})") + "}]}"); },
       maxHistogramBuckets, R"(histogram "lat": more than 1024 buckets in an axis)"},
      {"histograms", histograms, maxHistograms, "more than 1024 histograms"},
      {"BlueStore counters", counters, maxBluestoreCounters, "more than 65536 BlueStore counters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body at the limit and one item beyond it; for axes, 8 empty axis objects pass and 9 fail
    // with "more than 8 axes".
    const std::string atLimit = c.body(c.limit), beyond = c.body(c.limit + 1);
    const bool perf = c.name == "BlueStore counters";
    // transform maps both decoders' results to one type, so a single variable can hold either
    // branch of the conditional.
    auto ok = perf ? decodePerfDump(atLimit).transform([](auto&&) { return 0; })
                   : decodeHistogramDump(atLimit).transform([](auto&&) { return 0; });
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
    auto refused = perf ? decodePerfDump(beyond).transform([](auto&&) { return 0; })
                        : decodeHistogramDump(beyond).transform([](auto&&) { return 0; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.error);
  }
  // A long name is cut short in the error; its control characters are escaped.
  auto r = decodeHistogramDump(R"({"osd": {")" + std::string(100, 'n') + R"(\n": {"axes": )" +
                               list(9, "{}") + "}}}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "histogram \"" + std::string(64, 'n') + "\"...: more than 8 axes");
  r = decodeHistogramDump(R"({"osd": {"a\nb": {"axes": )" + list(9, "{}") + "}}}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), R"(histogram "a\nb": more than 8 axes)");
}

// With a deadline that has passed, a long answer stops being decoded; a short one is decoded
// whole before the clock is first read.
TEST(Limits, DecodingStopsAtItsDeadline) {
  std::string row = "[0";
  for (int i = 1; i < 1000; ++i) row += ",0";
  row += "]";
  std::string rows = R"({"osd": {"lat": {"values": [)" + row;
  for (int i = 1; i < 8; ++i) rows += "," + row;  // 8008 items: the clock is read twice
  rows += "]}}}";
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // Without a deadline the same body decodes, so the failure below comes from the clock alone.
  ASSERT_TRUE(decodeHistogramDump(rows).has_value());
  auto late = decodeHistogramDump(rows, past);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "i/o timeout");
  EXPECT_TRUE(decodeHistogramDump(R"({"osd": {"lat": {"values": [[1, 2]]}}})", past).has_value());
}

// The "bluestore" section keeps each value's exact text.

TEST(PerfDump, KeepsRawValues) {
  auto r = decodePerfDump(
      "{\"osd\": {\"x\": 1},\"BlueStore\": {\n"
      "  \"plain\" : 12 ,\n"
      "  \"lat\": {\"avgcount\": 4,  \"sum\": 0.02 },\n"
      "  \"text\":\"s\\u00e9\",\"null\":null, \"list\": [ 1 , 2 ],\"big\": 1e400,\n"
      "  \"huge\":18446744073709551616, \"bool\":true\t}}");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const BluestoreSection want{
      {"plain", "12"},
      {"lat", R"({"avgcount": 4,  "sum": 0.02 })"},
      {"text", R"("s\u00e9")"},
      {"null", "null"},
      {"list", "[ 1 , 2 ]"},
      {"big", "1e400"},
      {"huge", "18446744073709551616"},
      {"bool", "true"},
  };
  EXPECT_EQ(*r, want);
}

// A second bluestore section replaces the first whole, leaving one entry, and a repeated key keeps
// its last value, as the final line checks. A syntax error inside the section, such as [1,], still
// fails.
TEST(PerfDump, SectionMustBeAnObjectOrNull) {
  struct {
    std::string body;
    bool ok;
    size_t entries;
  } cases[] = {
      {"{}", true, 0},
      {R"({"osd": {}})", true, 0},
      {R"({"bluestore": null})", true, 0},
      {R"({"bluestore": {"a": 1}, "bluestore": {"b": 2}})", true, 1},
      {R"({"bluestore": {"a": 1, "a": 2}})", true, 1},
      {R"({"bluestore": []})", false, 0},
      {R"({"bluestore": 3})", false, 0},
      {R"({"bluestore": "x"})", false, 0},
      {R"({"bluestore": {"a": [1,]}})", false, 0},
  };
  for (const auto& c : cases) {
    auto r = decodePerfDump(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (r) {
      EXPECT_EQ(r->size(), c.entries) << c.body;
    }
  }
  EXPECT_EQ(decodePerfDump(R"({"bluestore": {"a": 1, "a": 2}})")->at("a"), "2");
}

// Single BlueStore values, read as a counter or a latency.

TEST(CounterValue, ReadsAnyNumberWithinDoubleRange) {
  // Any JSON number within double range is accepted, integer or not, and null reads as 0. Numbers
  // too small round to zero or to the nearest denormal, as 1e-400 and 4.9e-324 show. Numbers too
  // large fail: 0.5e309 is 5e308, above the largest double. 18446744073709551616 is 2^64, which a
  // double holds exactly.
  struct {
    std::string raw;
    double want;
  } ok[] = {
      {"12", 12},
      {"null", 0},
      {" 0.5 ", 0.5},
      {"-3e2", -300},
      {"18446744073709551616", 18446744073709551616.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0},  // too small: rounds to zero
  };
  for (const auto& c : ok) {
    auto r = decodeCounterValue(c.raw);
    ASSERT_TRUE(r.has_value()) << c.raw << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.raw;
  }
  struct {
    std::string raw;
    std::string error;
  } bad[] = {
      {"1e400", "number 1e400 out of range"},
      {"-1.8e308", "number -1.8e308 out of range"},
      {"0.5e309", "number 0.5e309 out of range"},
      {R"("12")", "cannot decode string into a float field at offset 0"},
      {"{}", "cannot decode object into a float field at offset 0"},
      {"[1]", "cannot decode array into a float field at offset 0"},
      {"true", "cannot decode bool into a float field at offset 0"},
      {"12 13", "invalid character '1' after top-level value at offset 3"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : bad) {
    auto r = decodeCounterValue(c.raw);
    ASSERT_FALSE(r.has_value()) << c.raw;
    EXPECT_EQ(r.error().message(), c.error) << c.raw;
  }
}

// avgcount is an unsigned 64-bit field and sum a double. Keys match case-insensitively, missing or
// null ones stay 0, and unknown ones are skipped even when they hold out-of-range numbers; avgtime
// is not kept.
TEST(LatencyValue, ReadsCountAndSum) {
  struct {
    std::string raw;
    CephLatency want;
  } ok[] = {
      {R"({"avgcount": 4, "sum": 0.02, "avgtime": 0.005})", {4, 0.02}},
      {"null", {0, 0}},
      {"{}", {0, 0}},
      {R"({"avgcount": 7})", {7, 0}},
      {R"({"sum": 1.5, "avgcount": null})", {0, 1.5}},
      {R"({"avgcount": null, "sum": null})", {0, 0}},
      {R"({"AvgCount": 3, "SUM": 2})", {3, 2}},
      {R"({"avgcount": 18446744073709551615, "sum": 1e-400})", {UINT64_MAX, 0}},
      {R"({"avgcount": 1, "extra": {"deep": [1e400, "x"]}})", {1, 0}},
  };
  for (const auto& c : ok) {
    auto r = decodeLatencyValue(c.raw);
    ASSERT_TRUE(r.has_value()) << c.raw << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.raw;
  }
  // Unlike the signed counts of a histogram, the unsigned count refuses -0. It also refuses 1.5,
  // 1e3 and 18446744073709551616, which is one past UINT64_MAX.
  struct {
    std::string raw;
    std::string error;
  } bad[] = {
      {R"({"avgcount": -1})", "cannot decode number -1 into an unsigned integer field"},
      {R"({"avgcount": -0})", "cannot decode number -0 into an unsigned integer field"},
      {R"({"avgcount": 1.5})", "cannot decode number 1.5 into an unsigned integer field"},
      {R"({"avgcount": 1e3})", "cannot decode number 1e3 into an unsigned integer field"},
      {R"({"avgcount": 18446744073709551616})",
       "cannot decode number 18446744073709551616 into an unsigned integer field"},
      {R"({"avgcount": "4"})", "cannot decode string into an unsigned integer field at offset 13"},
      {R"({"sum": 1e400})", "number 1e400 out of range"},
      {R"({"sum": [1]})", "cannot decode array into a float field at offset 8"},
      {"12", "cannot decode number into an object at offset 0"},
      {R"({"avgcount": 1,})",
       "invalid character '}' looking for beginning of object key string at offset 15"},
  };
  for (const auto& c : bad) {
    auto r = decodeLatencyValue(c.raw);
    ASSERT_FALSE(r.has_value()) << c.raw;
    EXPECT_EQ(r.error().message(), c.error) << c.raw;
  }
}

// Real answers of two OSDs of each Ceph release: 16.2 in osd/, 18.2 and 20.2 beside it.

struct ReleaseAnswers {
  // Directory of the test data that holds the osd.0 and osd.1 answers and the probe recordings.
  std::string dir;
  size_t histograms;  // in the "osd" object: the four op histograms, and more on 20.2
  int64_t reads15, reads19, writes;  // osd.0: two cells of the read histogram, all writes
  size_t bluestoreKeys;
  // The deferred-writes counter has one name in 16.2 and another in the later releases, followed
  // by its raw text on each OSD.
  std::string deferredKey, osd0Deferred, osd1Deferred;
  // Latencies expected from osd.0's state_kv_commiting_lat, osd.1's kv_flush_lat and the
  // pretty-printed kv_sync_lat.
  CephLatency osd0Committing, osd1Flush, prettySync;
};

const ReleaseAnswers kReleases[] = {
    {"osd", 4, 3339, 696, 2486, 74, "deferred_write_ops", "3796", "4518",
     {7405, 23.126576494}, {3063, 1.282705622}, {3193, 11.555510953}},
    {"osd-18.2", 4, 4275, 258, 1422, 89, "submitted_deferred_writes", "5359", "5799",
     {7773, 106.344838649}, {2150, 1.652322438}, {1832, 13.598555279}},
    {"osd-20.2", 5, 7121, 493, 1864, 95, "submitted_deferred_writes", "6061", "6594",
     {9108, 61.743531707}, {2813, 2.192909214}, {2819, 12.106518429}},
};

// For each release and OSD, every op_ histogram must have two 32-bucket axes, latency then request
// size, and a 32 by 32 grid of counts; histograms without the op_ prefix are only counted.
TEST(RealAnswers, HistogramDumpsDecode) {
  for (const auto& rel : kReleases) {
    for (const char* osd : {"osd.0", "osd.1"}) {
      SCOPED_TRACE(rel.dir + " " + osd);
      auto r = decodeHistogramDump(
          test::readTestdata(rel.dir + "/" + osd + ".perf_histogram_dump.json"));
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_EQ(r->size(), rel.histograms);
      for (const auto& [name, h] : *r) {
        if (!name.starts_with("op_")) continue;
        SCOPED_TRACE(name);
        ASSERT_EQ(h.Axes.size(), 2u);
        const Axis& lat = h.Axes[0];
        EXPECT_EQ(lat.Name, "Latency (usec)");
        EXPECT_EQ(lat.QuantSize, 100000);
        EXPECT_EQ(lat.ScaleType, "log2");
        ASSERT_EQ(lat.Ranges.size(), 32u);
        // The first latency range has only a max of -1 and the last has only a min, so both ends
        // of the scale are open.
        EXPECT_EQ(lat.Ranges[0], (AxisRange{std::nullopt, -1}));
        EXPECT_EQ(lat.Ranges[2], (AxisRange{100000, 199999}));
        EXPECT_EQ(lat.Ranges[31], (AxisRange{53687091200000, std::nullopt}));
        EXPECT_EQ(h.Axes[1].Name, "Request size (bytes)");
        EXPECT_EQ(h.Axes[1].QuantSize, 512);
        EXPECT_EQ(h.Axes[1].Ranges[31], (AxisRange{274877906944, std::nullopt}));
        ASSERT_EQ(h.Values.size(), 32u);
        for (const auto& row : h.Values) EXPECT_EQ(row.size(), 32u);
      }
    }
    SCOPED_TRACE(rel.dir);
    // osd.0 is decoded again outside the per-OSD loop, to check chosen counts and to compare with
    // its pretty-printed form.
    auto osd0 = decodeHistogramDump(test::readTestdata(rel.dir + "/osd.0.perf_histogram_dump.json"));
    ASSERT_TRUE(osd0.has_value());
    const auto& reads = osd0->at("op_r_latency_out_bytes_histogram").Values;
    // Row 1, columns 5 and 9 of the read histogram; the writes total adds up every cell of the
    // write histogram.
    EXPECT_EQ(reads[1][5], rel.reads15);
    EXPECT_EQ(reads[1][9], rel.reads19);
    int64_t writes = 0;
    for (const auto& row : osd0->at("op_w_latency_in_bytes_histogram").Values) {
      for (int64_t v : row) writes += v;
    }
    EXPECT_EQ(writes, rel.writes);

    // The same dump, pretty-printed by an OSD asked without a format.
    auto pretty = decodeHistogramDump(test::readTestdata(rel.dir + "/osd.0.probe.no_format_key.bin"));
    ASSERT_TRUE(pretty.has_value()) << pretty.error().message();
    // Equal records show that layout and whitespace do not change what a histogram dump decodes
    // to.
    EXPECT_EQ(*pretty, *osd0);
  }
}

// 20.2 adds a histogram whose first axis has a linear scale; it decodes like the others.
TEST(RealAnswers, LinearAxisDecodes) {
  auto r = decodeHistogramDump(test::readTestdata("osd-20.2/osd.0.perf_histogram_dump.json"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // at throws if the histogram is missing, which fails the test through an exception rather than a
  // message.
  const Histogram& h = r->at("scrub_resrv_repnum_vs_duration");
  ASSERT_EQ(h.Axes.size(), 2u);
  EXPECT_EQ(h.Axes[0].Name, "number of replicas");
  EXPECT_EQ(h.Axes[0].ScaleType, "linear");
  EXPECT_EQ(h.Axes[0].QuantSize, 1);
  EXPECT_EQ(h.Axes[0].Ranges.size(), 8u);
  EXPECT_EQ(h.Axes[1].ScaleType, "log2");
}

TEST(RealAnswers, PerfDumpsDecode) {
  for (const auto& rel : kReleases) {
    SCOPED_TRACE(rel.dir);
    // bluestoreKeys counts every key of osd.0's BlueStore section for that release.
    auto osd0 = decodePerfDump(test::readTestdata(rel.dir + "/osd.0.perf_dump.json"));
    ASSERT_TRUE(osd0.has_value()) << osd0.error().message();
    EXPECT_EQ(osd0->size(), rel.bluestoreKeys);
    EXPECT_EQ(osd0->at(rel.deferredKey), rel.osd0Deferred);
    // The raw text converts to the same double that std::stod gives, so the kept text is the
    // number itself.
    EXPECT_EQ(decodeCounterValue(osd0->at(rel.deferredKey)), std::stod(rel.osd0Deferred));
    EXPECT_EQ(decodeLatencyValue(osd0->at("state_kv_commiting_lat")), rel.osd0Committing);

    auto osd1 = decodePerfDump(test::readTestdata(rel.dir + "/osd.1.perf_dump.json"));
    ASSERT_TRUE(osd1.has_value()) << osd1.error().message();
    EXPECT_EQ(osd1->at(rel.deferredKey), rel.osd1Deferred);
    EXPECT_EQ(decodeLatencyValue(osd1->at("kv_flush_lat")), rel.osd1Flush);

    // A pretty-printed perf dump keeps the inner layout of each value.
    auto pretty =
        decodePerfDump(test::readTestdata(rel.dir + "/osd.0.probe.legacy_binary_code_1.bin"));
    ASSERT_TRUE(pretty.has_value()) << pretty.error().message();
    const std::string& raw = pretty->at("kv_sync_lat");
    EXPECT_NE(raw.find('\n'), std::string::npos);
    EXPECT_EQ(raw.front(), '{');
    EXPECT_EQ(raw.back(), '}');
    EXPECT_EQ(decodeLatencyValue(raw), rel.prettySync);
  }
}

// Each probe recording is an answer that is not JSON. The expected error means every one of them
// starts with 'E', and the perf decoder refuses them too.
TEST(RealAnswers, PlainTextErrorsDoNotDecode) {
  for (const auto& rel : kReleases) {
    for (const char* probe :
         {"unknown_command", "empty_object", "malformed_json", "not_json_plain_prefix"}) {
      SCOPED_TRACE(rel.dir + " " + probe);
      const std::string body =
          test::readTestdata(rel.dir + "/osd.0.probe." + probe + ".bin");
      auto h = decodeHistogramDump(body);
      ASSERT_FALSE(h.has_value());
      EXPECT_EQ(h.error().message(),
                "invalid character 'E' looking for beginning of value at offset 0");
      EXPECT_FALSE(decodePerfDump(body).has_value());
    }
  }
}

}  // namespace
}  // namespace kelvo::adminsock
