// The simulator's pure parts: command line, request reading, JSON in the OSD's styles and the
// live model.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "json.h"
#include "live.h"
#include "options.h"
#include "recording.h"
#include "request.h"
#include "support/files.h"

namespace kelvo::sim {
namespace {

// Root of the recorded OSD answers that the live-model fixture loads.
const std::string testdata = KELVO_TESTDATA "/osd";

// A recorded answer of 16.2; fails the test when it cannot be read.
std::string readFile(const std::string& name) {
  return test::readTestdata("osd/" + name);
}

// Every parse here passes "/td" as the default testdata directory, which the defaults check
// expects back.
Result<Options> parse(std::vector<std::string_view> args) {
  return parseOptions(args, "/td");
}

TEST(SimOptions, AcceptsEveryOptionInBothSpellings) {
  // Options are given both as a separate value and as --name=value, and --fault may repeat. OSD
  // 101's delay and its short answer merge into one Faults entry, {250, Short, 9}. Both faulted
  // IDs lie within the 12 OSDs that start at 100.
  auto o = parse({"--dir", "/run/x", "--count=12", "--first-id", "100", "--replay", "1",
                  "--id-width=3", "--live", "7", "--fault", "101:delay:250", "--fault=101:short:9",
                  "--fault", "102:silent", "--ready-file", "/tmp/r", "--testdata", "/data"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->dir, "/run/x");
  EXPECT_EQ(o->count, 12u);
  EXPECT_EQ(o->firstId, 100u);
  EXPECT_EQ(o->replay, Replay::Osd1);
  EXPECT_EQ(o->idWidth, 3u);
  EXPECT_EQ(o->liveSeed, 7u);
  EXPECT_EQ(o->readyFile, "/tmp/r");
  EXPECT_EQ(o->testdata, "/data");
  std::map<uint64_t, Faults> faults{{101, {250, FaultKind::Short, 9}},
                                    {102, {0, FaultKind::Silent, 0}}};
  EXPECT_EQ(o->faults, faults);

  // Defaults when only --dir is given: one OSD, alternating replay, no live seed, release 16.2,
  // and the directory passed to parseOptions.
  auto d = parse({"--dir", "d"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->count, 1u);
  EXPECT_EQ(d->replay, Replay::Alternate);
  EXPECT_FALSE(d->liveSeed);
  EXPECT_EQ(d->testdata, "/td");
  EXPECT_EQ(d->release, "16.2");
  // --help parses even without the otherwise required --dir.
  EXPECT_TRUE(parse({"--help"})->help);
}

// Each release's answers sit beside the 16.2 ones; an explicit --testdata is taken as it is.
TEST(SimOptions, ReleasePicksItsRecordedAnswers) {
  struct Case {
    std::vector<std::string_view> args;
    std::string release, testdata;
  };
  for (const Case& c : std::vector<Case>{
           {{"--release", "16.2"}, "16.2", "/src/testdata/osd"},
           {{"--release", "18.2"}, "18.2", "/src/testdata/osd-18.2"},
           {{"--release=20.2"}, "20.2", "/src/testdata/osd-20.2"},
           {{"--release", "20.2", "--testdata", "/mine"}, "20.2", "/mine"},
       }) {
    std::vector<std::string_view> args = {"--dir", "d"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // For other releases, "-<release>" is appended to the base directory; 16.2 uses the base
    // directory unchanged.
    auto o = parseOptions(args, "/src/testdata/osd");
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->release, c.release);
    EXPECT_EQ(o->testdata, c.testdata);
  }
}

TEST(SimOptions, EachFaultKindParses) {
  struct Case {
    std::string_view arg;
    Faults want;
  };
  // delay sets only the first field and leaves the kind None, which is how it combines with
  // another kind for the same OSD.
  for (const Case& c : std::vector<Case>{
           {"0:refuse", {0, FaultKind::Refuse, 0}},
           {"0:close", {0, FaultKind::Close, 0}},
           {"0:short:0", {0, FaultKind::Short, 0}},
           {"0:garbage", {0, FaultKind::Garbage, 0}},
           {"0:zero", {0, FaultKind::Zero, 0}},
           {"0:oversize", {0, FaultKind::Oversize, 0}},
           {"0:silent", {0, FaultKind::Silent, 0}},
           {"0:delay:5", {5, FaultKind::None, 0}},
       }) {
    auto o = parse({"--dir", "d", "--fault", c.arg});
    ASSERT_TRUE(o) << c.arg << ": " << o.error().message();
    EXPECT_EQ(o->faults.at(0), c.want) << c.arg;
  }
}

TEST(SimOptions, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view error;
  };
  // Each message is matched as a substring, so the cases fix only its key part. --count rejects 0
  // by its range and "-3" or "3x" by their form. A fault's ID must lie between first-id and
  // first-id+count-1, so with count 2 from 0 there is no OSD 2. One OSD may have at most one fault
  // kind and at most one delay.
  for (const Case& c : std::vector<Case>{
           {{}, "--dir is required"},
           {{"--dir"}, "option --dir needs a value"},
           {{"--dir", "d", "extra"}, "unexpected argument \"extra\""},
           {{"--dir", "d", "--bogus", "1"}, "unknown option \"--bogus\""},
           {{"--dir", "d", "--count", "0"}, "--count: want a whole number from 1 to 100000"},
           {{"--dir", "d", "--count", "-3"}, "--count: want a whole number"},
           {{"--dir", "d", "--count", "3x"}, "--count: want a whole number"},
           {{"--dir", "d", "--replay", "2"}, "--replay: want 0, 1 or alt"},
           {{"--dir", "d", "--release", "17.2"}, "--release: want 16.2, 18.2 or 20.2, got \"17.2\""},
           {{"--dir", "d", "--fault", "0"}, "want ID:KIND[:ARG]"},
           {{"--dir", "d", "--fault", "x:close"}, "the OSD ID must be a whole number"},
           {{"--dir", "d", "--fault", "0:explode"}, "unknown kind \"explode\""},
           {{"--dir", "d", "--fault", "0:delay"}, "delay needs an argument"},
           {{"--dir", "d", "--fault", "0:close:1"}, "close takes no argument"},
           {{"--dir", "d", "--fault", "0:delay:soon"}, "delay: want a whole number"},
           {{"--dir", "d", "--count", "2", "--fault", "2:close"}, "there is no OSD 2"},
           {{"--dir", "d", "--first-id", "5", "--fault", "4:close"}, "there is no OSD 4"},
           {{"--dir", "d", "--fault", "0:close", "--fault", "0:zero"}, "has two faults"},
           {{"--dir", "d", "--fault", "0:delay:1", "--fault", "0:delay:2"}, "has two delays"},
       }) {
    auto o = parse(c.args);
    ASSERT_FALSE(o) << c.error;
    EXPECT_NE(o.error().message().find(c.error), std::string::npos) << o.error().message();
  }
}

// The width pads with zeros on the left but never shortens a longer ID.
TEST(SimOptions, PadsSocketIds) {
  EXPECT_EQ(osdId(7, 0), "7");
  EXPECT_EQ(osdId(7, 3), "007");
  EXPECT_EQ(osdId(1234, 3), "1234");
}

TEST(SimRequest, FramesRequestsLikeAnAdminSocket) {
  using S = Framed::State;
  std::string ok1023(1023, ' ');
  std::string none1024(1024, 'x');
  struct Case {
    std::string received;
    S state;
    std::string command;
  };
  // A request ends at the first NUL or newline, and only the text before it is taken, so
  // "ab\0cd\0" yields "ab". Four bytes starting with NUL are the binary form: 1 and 2 name the
  // perfcounters commands, and any other number becomes prefix "foo". The terminator must fall
  // within the first 1024 bytes; once 1024 bytes have arrived without one, the request is TooLong
  // even if a terminator follows.
  for (const Case& c : std::vector<Case>{
           {"", S::NeedMore, ""},
           {"{\"prefix\": \"version\"}", S::NeedMore, ""},
           {std::string("{}\0", 3), S::Complete, "{}"},
           {"{}\n", S::Complete, "{}"},
           {std::string("ab\0cd\0", 6), S::Complete, "ab"},
           {"\n", S::Complete, ""},
           // The old binary form: a lone zero byte waits for the other three.
           {std::string("\0", 1), S::NeedMore, ""},
           {std::string("\0\0\0", 3), S::NeedMore, ""},
           {std::string("\0\0\0\1", 4), S::Complete, "{\"prefix\": \"perfcounters_dump\"}"},
           {std::string("\0\0\0\2", 4), S::Complete, "{\"prefix\": \"perfcounters_schema\"}"},
           {std::string("\0\0\0\7", 4), S::Complete, "{\"prefix\": \"foo\"}"},
           // The terminator may be the 1024th byte, no later.
           {ok1023 + '\0', S::Complete, ok1023},
           {none1024.substr(0, 1023), S::NeedMore, ""},
           {none1024, S::TooLong, ""},
           {none1024 + '\0', S::TooLong, ""},
       }) {
    Framed f = frameRequest(c.received);
    EXPECT_EQ(f.state, c.state) << c.received.size() << " bytes";
    EXPECT_EQ(f.command, c.command) << c.received.size() << " bytes";
  }
}

TEST(SimRequest, InterpretsCommands) {
  const std::string invalid = "ERROR: (22) Invalid argument\ninvalid json\n";
  auto unknown = [](std::string prefix) {
    return Reply{std::nullopt, Style::Pretty,
                 "ERROR: (22) Invalid argument\nunknown command prefix " + prefix + "\n"};
  };
  auto doc = [](Document d, Style s) { return Reply{d, s, {}}; };
  struct Case {
    std::string command;
    Reply want;
  };
  // A format of "json" gives compact output. No format, "json-pretty" or any other format gives
  // pretty output. JSON escapes in the command are decoded before matching. A missing, non-string
  // or unknown prefix gets the unknown-prefix error, with the empty name when it is not a string.
  // Anything that is not a JSON object gets "invalid json", including arrays and cut-off text.
  for (const Case& c : std::vector<Case>{
           {R"({"prefix": "perf histogram dump", "format": "json"})",
            doc(Document::HistogramDump, Style::Compact)},
           {R"({"prefix": "perf dump", "format": "json"})",
            doc(Document::PerfDump, Style::Compact)},
           {R"({"format":"json","prefix":"version"})", doc(Document::Version, Style::Compact)},
           {R"({"prefix": "perf histogram dump"})", doc(Document::HistogramDump, Style::Pretty)},
           {R"({"prefix": "version", "format": "json-pretty"})",
            doc(Document::Version, Style::Pretty)},
           {R"({"prefix": "perf schema", "format": "xml"})",
            doc(Document::PerfSchema, Style::Pretty)},
           {R"({"prefix": "perf histogram schema", "format": "json"})",
            doc(Document::HistogramSchema, Style::Compact)},
           {R"({"prefix": "perfcounters_dump"})", doc(Document::PerfDump, Style::Pretty)},
           {R"({"prefix": "perf\u0020dump", "format": "js\u006fn"})",
            doc(Document::PerfDump, Style::Compact)},
           {R"({"prefix": "no such command", "format": "json"})", unknown("no such command")},
           {R"({})", unknown("")},
           {R"({"prefix": 5})", unknown("")},
           {R"({"prefix": "perf dump", "format": )", {std::nullopt, Style::Pretty, invalid}},
           {"perf histogram dump", {std::nullopt, Style::Pretty, invalid}},
           {R"(["perf dump"])", {std::nullopt, Style::Pretty, invalid}},
           {"", {std::nullopt, Style::Pretty, invalid}},
           {std::string(500, '[') + std::string(500, ']'), {std::nullopt, Style::Pretty, invalid}},
       }) {
    EXPECT_EQ(interpretCommand(c.command), c.want) << c.command.substr(0, 80);
  }
}

// The parsed tree keeps number and escape text exactly as written, so writing it back in compact
// style must reproduce each recording byte for byte.
TEST(SimJson, WritingARecordingInItsOwnStyleGivesItsBytesBack) {
  for (std::string_view osd : {"osd.0", "osd.1"}) {
    for (std::string_view doc :
         {"perf_histogram_dump", "perf_dump", "perf_schema", "perf_histogram_schema", "version"}) {
      std::string name = std::string(osd) + "." + std::string(doc) + ".json";
      std::string text = readFile(name);
      auto tree = parseJson(text);
      ASSERT_TRUE(tree) << name << ": " << tree.error().message();
      std::string out;
      writeJson(*tree, Style::Compact, out);
      EXPECT_TRUE(out == text) << name;
    }
  }
  // The OSD's pretty answers, recorded for the same state as the compact ones.
  struct Pretty {
    std::string compact, pretty;
  };
  // The pretty files were recorded from the OSD, once without a format key and once with
  // json-pretty. Writing the compact tree in pretty style must match them exactly.
  for (const Pretty& p : {Pretty{"osd.0.perf_histogram_dump.json", "osd.0.probe.no_format_key.bin"},
                          Pretty{"osd.0.version.json", "osd.0.probe.format_json_pretty.bin"}}) {
    std::string out;
    writeJson(*parseJson(readFile(p.compact)), Style::Pretty, out);
    EXPECT_TRUE(out == readFile(p.pretty)) << p.pretty;
  }
  // Escapes in keys and strings are written back as they were.
  std::string escaped;
  writeJson(*parseJson(R"( {"k\u00e9\"y" : "v\/\n", "n":-0.5E+3} )"), Style::Compact, escaped);
  EXPECT_EQ(escaped, R"({"k\u00e9\"y":"v\/\n","n":-0.5E+3})");
  std::string empty;
  writeJson(*parseJson(R"({"a":[],"b":{},"c":[1,{"d":null}]})"), Style::Pretty, empty);
  // Pretty style indents by four spaces, puts ": " after each key, writes empty containers as []
  // and {}, and ends with a newline.
  EXPECT_EQ(empty,
            "{\n    \"a\": [],\n    \"b\": {},\n    \"c\": [\n        1,\n        {\n"
            "            \"d\": null\n        }\n    ]\n}\n");
}

TEST(SimJson, RejectsWhatIsNotOneJsonValue) {
  for (std::string_view bad : std::vector<std::string_view>{
           "",         " ",         "{",       "}",         "{} x",    std::string_view("{}\0", 3),
           "{\"a\":}", "{\"a\" 1}", "{a:1}",   "[1,]",      "[1 2]",   "01",
           "-",        "1.",        "1e",      ".5",        "+1",      "nul",
           "tru",      "\"abc",     "\"\\x\"", "\"\\u12\"", "\"a\nb\"",
           "\"\\ud83d!\"",  // a lone surrogate
           "\"\xff\""}) {   // not UTF-8
    EXPECT_FALSE(parseJson(bad)) << bad;
  }
  for (std::string_view good : {" {} ", "-0.5e+3", "[]", "\"\\u00e9\\\"\"", "[true,false,null]"}) {
    EXPECT_TRUE(parseJson(good)) << good;
  }
  // The second argument caps nesting depth: ten levels parse, eleven do not.
  EXPECT_TRUE(parseJson(std::string(10, '[') + std::string(10, ']'), 10));
  EXPECT_FALSE(parseJson(std::string(11, '[') + std::string(11, ']'), 10));
}

TEST(SimJson, UnescapesStrings) {
  EXPECT_EQ(unescape(R"(a\"b\\c\/d\n\t)"), "a\"b\\c/d\n\t");
  // A surrogate pair combines into one code point, written out as UTF-8.
  EXPECT_EQ(unescape(R"(\u00e9\u20ac\ud83d\ude00)"), "\u00e9\u20ac\U0001F600");
}

// The live model, over the real recordings.
class SimLive : public ::testing::Test {
 protected:
  // Both recordings are loaded once for the whole suite and shared by every test, which only reads
  // them.
  static void SetUpTestSuite() {
    for (int which : {0, 1}) {
      auto r = loadRecording(testdata, which, true);
      ASSERT_TRUE(r) << r.error().message();
      recordings_[static_cast<size_t>(which)] = std::move(*r);
    }
  }
  static const Recording& recording(int which) { return recordings_[static_cast<size_t>(which)]; }

  // On a parse failure the test is marked failed and an empty Node is returned, so later lookups
  // compare against nothing instead of dereferencing an empty result.
  static Node parsed(const std::string& text) {
    auto tree = parseJson(text);
    EXPECT_TRUE(tree) << tree.error().message();
    return tree ? *tree : Node{};
  }

  static std::array<Recording, 2> recordings_;
};
// Static data members need this out-of-class definition.
std::array<Recording, 2> SimLive::recordings_;

// Calls `visit(path, before, after)` for every number of two trees of the same shape.
void eachNumber(const Node& a, const Node& b, const std::string& path,
                const std::function<void(const std::string&, const Node&, const Node&)>& visit) {
  // The two trees must match at every level in kind, item count and keys. An ASSERT here returns
  // only from the current recursive call, not from the whole test.
  ASSERT_EQ(a.kind, b.kind) << path;
  ASSERT_EQ(a.items.size(), b.items.size()) << path;
  ASSERT_EQ(a.keys, b.keys) << path;
  if (a.kind == Node::Kind::Number) visit(path, a, b);
  for (size_t i = 0; i < a.items.size(); ++i) {
    // Arrays have no keys, so their paths use the item index instead.
    std::string sub = path + "/" + (a.keys.empty() ? std::to_string(i) : a.keys[i]);
    eachNumber(a.items[i], b.items[i], sub, visit);
  }
}

// Number nodes keep their source text; it is converted here only to compare values.
double number(const Node& n) {
  return std::stod(n.text);
}

// Adds every cell of the named two-dimensional histogram under osd. The find chain expects every
// key to be present.
int64_t sumOfHistogram(const Node& dump, std::string_view name) {
  int64_t total = 0;
  for (const Node& row : dump.find("osd")->find(name)->find("values")->items) {
    for (const Node& cell : row.items) total += std::stoll(cell.text);
  }
  return total;
}

TEST_F(SimLive, AFreshOsdRendersTheRecording) {
  for (int which : {0, 1}) {
    LiveOsd osd(recording(which).live, 1);
    // Advancing by zero, or by a negative amount, must leave the model exactly as recorded.
    osd.advance(0);
    osd.advance(-5);
    const Recording& r = recording(which);
    EXPECT_TRUE(osd.renderHistogramDump(Style::Compact) ==
                r.body(Document::HistogramDump, Style::Compact));
    EXPECT_TRUE(osd.renderPerfDump(Style::Compact) == r.body(Document::PerfDump, Style::Compact));
    EXPECT_TRUE(osd.renderHistogramDump(Style::Pretty) ==
                r.body(Document::HistogramDump, Style::Pretty));
    EXPECT_TRUE(osd.renderPerfDump(Style::Pretty) == r.body(Document::PerfDump, Style::Pretty));
  }
}

TEST_F(SimLive, CountsOnlyGrowAndStayConsistent) {
  LiveOsd osd(recording(0).live, 42);
  const Node recordedHist = parsed(osd.renderHistogramDump(Style::Compact));
  const Node recordedPerf = parsed(osd.renderPerfDump(Style::Compact));
  Node hist = recordedHist, perf = recordedPerf;
  for (int step = 0; step < 8; ++step) {
    // Steps alternate between 45 and 0.001, so both large and tiny advances are checked.
    osd.advance(step % 2 ? 0.001 : 45);
    Node nextHist = parsed(osd.renderHistogramDump(Style::Compact));
    // The perf dump is rendered pretty here while the baseline was compact; comparing parsed trees
    // makes the style irrelevant.
    Node nextPerf = parsed(osd.renderPerfDump(Style::Pretty));
    eachNumber(hist, nextHist, "", [](const std::string& path, const Node& a, const Node& b) {
      EXPECT_LE(std::stoll(a.text), std::stoll(b.text)) << path;
    });
    eachNumber(perf, nextPerf, "", [](const std::string& path, const Node& a, const Node& b) {
      // avgtime is a ratio and may fall, so it is left out of the growth check.
      if (!path.ends_with("/avgtime")) {
        EXPECT_LE(number(a), number(b)) << path;
      }
    });
    hist = std::move(nextHist);
    perf = std::move(nextPerf);
  }

  // Only cells that held counts gain any; the axes stay as they were.
  eachNumber(recordedHist, hist, "", [](const std::string& path, const Node& a, const Node& b) {
    // Non-zero cells may grow, but cells that held zero and the axis definitions must match the
    // recording exactly.
    if (a.text == "0" || path.find("/axes/") != std::string::npos) {
      EXPECT_EQ(a.text, b.text) << path;
    }
  });
  // Something must really grow; otherwise a frozen model would pass every check above.
  EXPECT_GT(sumOfHistogram(hist, "op_r_latency_out_bytes_histogram"),
            sumOfHistogram(recordedHist, "op_r_latency_out_bytes_histogram"));

  const Node& before = *recordedPerf.find("bluestore");
  const Node& after = *perf.find("bluestore");
  // Counters grow, gauges stay; counters that were equal stay equal.
  EXPECT_GT(number(*after.find("deferred_write_ops")), number(*before.find("deferred_write_ops")));
  EXPECT_EQ(after.find("bluestore_onodes")->text, before.find("bluestore_onodes")->text);
  EXPECT_EQ(after.find("kv_sync_lat")->find("avgcount")->text,
            after.find("kv_commit_lat")->find("avgcount")->text);
  // A latency's sum and count move together, and avgtime is what they make.
  for (std::string_view name : {"kv_sync_lat", "state_deferred_queued_lat", "kv_final_lat"}) {
    const Node& l = *after.find(name);
    const Node& l0 = *before.find(name);
    EXPECT_GT(number(*l.find("avgcount")), number(*l0.find("avgcount"))) << name;
    EXPECT_GT(number(*l.find("sum")), number(*l0.find("sum"))) << name;
    auto nanos = [](const Node& n) {
      std::string t = n.text;
      // Removing the decimal point turns the fixed-point text into an integer, so "1.500000000"
      // becomes 1500000000. avgtime must then equal sum divided by avgcount in units of the last
      // digit, truncated as integer division truncates.
      return std::stoll(t.erase(t.find('.'), 1));
    };
    EXPECT_EQ(nanos(*l.find("avgtime")),
              nanos(*l.find("sum")) / std::stoll(l.find("avgcount")->text))
        << name;
  }
}

TEST_F(SimLive, LatencyQuantilesMove) {
  // The share of new events per latency row drifts away from the recorded shares.
  LiveOsd osd(recording(1).live, 7);
  const std::string name = "op_r_latency_out_bytes_histogram";
  auto rows = [&](const Node& dump) {
    std::vector<int64_t> out;
    for (const Node& row : dump.find("osd")->find(name)->find("values")->items) {
      int64_t sum = 0;
      for (const Node& cell : row.items) sum += std::stoll(cell.text);
      out.push_back(sum);
    }
    return out;
  };
  std::vector<int64_t> recorded = rows(parsed(osd.renderHistogramDump(Style::Compact)));
  osd.advance(600);
  std::vector<int64_t> now = rows(parsed(osd.renderHistogramDump(Style::Compact)));
  int64_t recordedTotal = 0, added = 0;
  for (size_t r = 0; r < now.size(); ++r) {
    recordedTotal += recorded[r];
    added += now[r] - recorded[r];
  }
  // The advance must add more than a quarter of the recorded total, so the shares compared below
  // rest on a real number of new events.
  ASSERT_GT(added, recordedTotal / 4);
  double largestShift = 0;
  for (size_t r = 0; r < now.size(); ++r) {
    // A row's shift is its share of new events minus its share of recorded events. For example,
    // 16% of new events against 10% of recorded ones is a shift of 0.06, which passes the 0.05
    // threshold.
    double shift = static_cast<double>(now[r] - recorded[r]) / static_cast<double>(added) -
                   static_cast<double>(recorded[r]) / static_cast<double>(recordedTotal);
    largestShift = std::max(largestShift, std::abs(shift));
  }
  EXPECT_GT(largestShift, 0.05);
}

TEST_F(SimLive, TheSeedDecides) {
  auto run = [&](uint64_t seed) {
    LiveOsd osd(recording(0).live, seed);
    for (double dt : {1.0, 10.0, 100.0}) osd.advance(dt);
    return osd.renderHistogramDump(Style::Compact) + osd.renderPerfDump(Style::Compact);
  };
  // With the same seed and steps the two runs must match byte for byte, while a different seed
  // must change the output.
  EXPECT_EQ(run(3), run(3));
  EXPECT_NE(run(3), run(4));
}

}  // namespace
}  // namespace kelvo::sim
