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

// Whether a report line is what `want` describes: "  scraped in <duration>, N histograms returned"
// with any duration above zero, a text ending in "*" as a prefix, else the text itself.
bool lineMatches(const std::string& got, const std::string& want) {
  if (auto w = scrapedLine(want)) {
    auto g = scrapedLine(got);
    if (!g || g->count != w->count) return false;
    auto elapsed = parseDuration(g->elapsed);
    return elapsed.has_value() && *elapsed > 0;
  }
  if (want.ends_with('*')) return got.starts_with(want.substr(0, want.size() - 1));
  return got == want;
}

// The first OSD byte-wise is probed once with the histogram dump, and every histogram of the
// answer is listed, not only the exported ones.
TEST(ProbeReport, Lines) {
  TempDir empty;
  TempDir two;
  FakeOsd osd2(two / "ceph-osd.2.asok");
  FakeOsd osd10(two / "ceph-osd.10.asok");
  osd2.on(std::string(adminsock::histogramDumpCommand), Reply::body(histogramDump()));
  osd10.on(std::string(adminsock::histogramDumpCommand), Reply::body(histogramDump()));
  TempDir bare;
  FakeOsd noHistograms(bare / "ceph-osd.0.asok");
  noHistograms.on(std::string(adminsock::histogramDumpCommand), Reply::body("{}"));
  TempDir plainFile;
  touch(plainFile / "ceph-osd.3.asok");  // nobody listens
  TempDir closes;
  FakeOsd closing(closes / "ceph-osd.4.asok");
  closing.otherwise(Reply::close());  // closes without an answer

  struct Case {
    std::string sockDir;
    Lines want;
  };
  const Case cases[] = {
      {empty.path(), {"no OSDs to probe"}},
      {empty / "missing", {"no OSDs to probe"}},
      {empty / "[", {"no OSDs to probe"}},
      {two.path(),
       {"Probing osd.10 ...", "  scraped in 1s, 4 histograms returned",
        "  - op_r_latency_out_bytes_histogram (2 axes, 32x32 values)",
        "  - op_rw_latency_in_bytes_histogram (2 axes, 32x32 values)",
        "  - op_rw_latency_out_bytes_histogram (2 axes, 32x32 values)",
        "  - op_w_latency_in_bytes_histogram (2 axes, 32x32 values)"}},
      {bare.path(), {"Probing osd.0 ...", "  scraped in 1s, 0 histograms returned"}},
      {plainFile.path(), {"Probing osd.3 ...", "  failed: dial: *"}},
      {closes.path(), {"Probing osd.4 ...", "  failed: read length: *"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sockDir);
    LogCapture log;
    test::runToEnd(dumpOneOSD(c.sockDir, 5s));
    const Lines got = log.lines();
    ASSERT_EQ(got.size(), c.want.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(lineMatches(got[i], c.want[i])) << got[i] << "\nwant " << c.want[i];
    }
  }
  EXPECT_EQ(osd2.connections(), 0);
  EXPECT_EQ(osd10.requests(),
            Lines{std::string(adminsock::histogramDumpCommand) + std::string(1, '\0')});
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
