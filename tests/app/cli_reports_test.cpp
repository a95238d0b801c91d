#include <csignal>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "adminsock/exchange.h"
#include "app/cli_test_support.h"
#include "app/signals.h"
#include "common/duration.h"
#include "support/coroutine.h"
#include "support/fake_osd.h"
#include "support/log_capture.h"

namespace kelvo::app {
namespace {

using test::LogCapture;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;
using test::FakeOsd;
using test::Reply;
using test::TempDir;

void touch(const std::string& path) {
  std::ofstream(path).put('x');
}

// The duration and the count of a line "  scraped in %s, %d histograms returned".
struct Scraped {
  std::string elapsed;
  std::string count;
};
std::optional<Scraped> scrapedLine(std::string_view line) {
  constexpr std::string_view head = "  scraped in ", tail = " histograms returned";
  if (!line.starts_with(head) || !line.ends_with(tail)) return std::nullopt;
  line = line.substr(head.size(), line.size() - head.size() - tail.size());
  size_t comma = line.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  return Scraped{std::string(line.substr(0, comma)), std::string(line.substr(comma + 2))};
}

std::string histogramDump() {
  return test::readTestdata("osd/osd.0.perf_histogram_dump.json");
}

TEST(ReportQueue, OneRunsOneWaitsTheRestAreDropped) {
  enum Op { Arrive, Finish };
  struct Step {
    Op op;
    int signal;                   // for Arrive
    std::optional<int> startNow;  // the report the caller must start
    bool busy;
    int64_t dropped;
  };
  const Step script[] = {
      {Arrive, SIGUSR2, SIGUSR2, true, 0},       // idle: runs at once
      {Arrive, SIGUSR1, std::nullopt, true, 0},  // the first of a burst waits
      {Arrive, SIGUSR2, std::nullopt, true, 1},  // the rest of the burst is dropped
      {Arrive, SIGUSR2, std::nullopt, true, 2},
      {Finish, 0, SIGUSR1, true, 2},        // the waiting one runs next
      {Finish, 0, std::nullopt, false, 2},  // nothing left: idle
      {Finish, 0, std::nullopt, false, 2},  // a stray finish changes nothing
      {Arrive, SIGUSR1, SIGUSR1, true, 2},  // idle again: runs at once
      {Arrive, SIGUSR2, std::nullopt, true, 2},
      {Finish, 0, SIGUSR2, true, 2},
  };
  ReportQueue q;
  int i = 0;
  for (const Step& s : script) {
    std::optional<int> got = s.op == Arrive ? q.arrive(s.signal) : q.finish();
    EXPECT_EQ(got, s.startNow) << "step " << i;
    EXPECT_EQ(q.busy(), s.busy) << "step " << i;
    EXPECT_EQ(q.dropped(), s.dropped) << "step " << i;
    ++i;
  }
}

TEST(OsdListReport, Lines) {
  TempDir dir;
  touch(dir / "ceph-osd.2.asok");
  touch(dir / "ceph-osd.10.asok");
  TempDir empty;
  struct Case {
    std::string sockDir;
    Lines want;
  };
  const Case cases[] = {
      // the directory as given (trailing slash kept), the paths cleaned, IDs byte-wise
      {dir.path() + "/",
       {"Discovered 2 OSD(s) under " + dir.path() + "/:",
        "  osd.10 -> " + (dir / "ceph-osd.10.asok"), "  osd.2 -> " + (dir / "ceph-osd.2.asok")}},
      {empty.path(), {"Discovered 0 OSD(s) under " + empty.path() + ":"}},
      {empty / "missing", {"Discovered 0 OSD(s) under " + (empty / "missing") + ":"}},
      {empty / "[", {"discoverOSDs: syntax error in pattern"}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    test::runToEnd(dumpOSDList(c.sockDir));
    EXPECT_EQ(log.lines(), c.want) << c.sockDir;
  }
}

TEST(ProbeReport, NothingToProbe) {
  TempDir empty;
  for (const std::string& sockDir : {empty.path(), empty / "missing", empty / "["}) {
    LogCapture log;
    test::runToEnd(dumpOneOSD(sockDir, 1s));
    EXPECT_EQ(log.lines(), Lines{"no OSDs to probe"}) << sockDir;
  }
}

// The first OSD byte-wise is probed once with the histogram dump, and every histogram of the
// answer is listed, not only the exported ones.
TEST(ProbeReport, ProbesTheFirstOsdAndSummarisesItsHistograms) {
  TempDir dir;
  FakeOsd osd2(dir / "ceph-osd.2.asok");
  FakeOsd osd10(dir / "ceph-osd.10.asok");
  osd2.on(std::string(adminsock::histogramDumpCommand), Reply::body(histogramDump()));
  osd10.on(std::string(adminsock::histogramDumpCommand), Reply::body(histogramDump()));

  LogCapture log;
  test::runToEnd(dumpOneOSD(dir.path(), 5s));

  Lines got = log.lines();
  ASSERT_EQ(got.size(), 6u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "Probing osd.10 ...");
  auto scraped = scrapedLine(got[1]);
  ASSERT_TRUE(scraped) << got[1];
  EXPECT_EQ(scraped->count, "4");
  auto elapsed = parseDuration(scraped->elapsed);
  ASSERT_TRUE(elapsed.has_value()) << got[1];
  EXPECT_GT(*elapsed, 0);
  EXPECT_EQ(Lines(got.begin() + 2, got.end()),
            (Lines{"  - op_r_latency_out_bytes_histogram (2 axes, 32x32 values)",
                   "  - op_rw_latency_in_bytes_histogram (2 axes, 32x32 values)",
                   "  - op_rw_latency_out_bytes_histogram (2 axes, 32x32 values)",
                   "  - op_w_latency_in_bytes_histogram (2 axes, 32x32 values)"}));
  EXPECT_EQ(osd2.connections(), 0);
  EXPECT_EQ(osd10.requests(),
            Lines{std::string(adminsock::histogramDumpCommand) + std::string(1, '\0')});
}

TEST(ProbeReport, AnswerWithoutHistograms) {
  TempDir dir;
  FakeOsd osd(dir / "ceph-osd.0.asok");
  osd.on(std::string(adminsock::histogramDumpCommand), Reply::body("{}"));
  LogCapture log;
  test::runToEnd(dumpOneOSD(dir.path(), 5s));
  Lines got = log.lines();
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "Probing osd.0 ...");
  auto scraped = scrapedLine(got[1]);
  ASSERT_TRUE(scraped) << got[1];
  EXPECT_EQ(scraped->count, "0");
  EXPECT_TRUE(parseDuration(scraped->elapsed).has_value()) << got[1];
}

TEST(ProbeReport, FailedDumpIsLoggedWithItsError) {
  TempDir dir;
  touch(dir / "ceph-osd.3.asok");  // a plain file: nobody listens
  TempDir only4;
  FakeOsd closing(only4 / "ceph-osd.4.asok");
  closing.otherwise(Reply::close());  // closes without an answer
  struct Case {
    std::string sockDir;
    std::string probing;
    std::string failedPrefix;
  };
  const Case cases[] = {
      {dir.path(), "Probing osd.3 ...", "  failed: dial: "},
      {only4.path(), "Probing osd.4 ...", "  failed: read length: "},
  };
  for (const Case& c : cases) {
    LogCapture log;
    test::runToEnd(dumpOneOSD(c.sockDir, 5s));
    Lines got = log.lines();
    ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], c.probing);
    EXPECT_EQ(got[1].substr(0, c.failedPrefix.size()), c.failedPrefix) << got[1];
  }
}

TEST(HistogramSummaryLines, CountsAxesRowsAndTheFirstRowInByteWiseOrder) {
  adminsock::Histogram empty;  // no axes, no values
  adminsock::Histogram ragged;
  ragged.Axes.resize(2);
  ragged.Values = {{1, 2, 3, 4}, {5}, {}};
  adminsock::Histogram firstRowEmpty;
  firstRowEmpty.Axes.resize(1);
  firstRowEmpty.Values = {{}, {1, 2}};

  adminsock::HistogramSet set;
  set["b"] = ragged;
  set["B"] = empty;
  set["a_z"] = firstRowEmpty;
  set["a"] = ragged;
  set["\xc3\xa9"] = empty;  // a UTF-8 name sorts after ASCII
  EXPECT_EQ(histogramSummaryLines(set), (Lines{
                                            "  - B (0 axes, 0x0 values)",
                                            "  - a (2 axes, 3x4 values)",
                                            "  - a_z (1 axes, 2x0 values)",
                                            "  - b (2 axes, 3x4 values)",
                                            "  - \xc3\xa9 (0 axes, 0x0 values)",
                                        }));
  EXPECT_EQ(histogramSummaryLines({}), Lines{});
}

}  // namespace
}  // namespace kelvo::app
