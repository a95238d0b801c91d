// Signal reports while a scrape of the same OSD is under way, in the real program: both finish
// with what they should, and under ThreadSanitizer the program (which inherits its options)
// reports no race.
#include <signal.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "adminsock/exchange.h"
#include "app/http_harness.h"

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;

int count(const std::string& hay, std::string_view needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(SignalsDuringScrapes, ReportsAndScrapesOverlapAndBothComplete) {
  TempDir dir;
  // Slow answers keep each connection open long enough for the other side to come in.
  FakeOsd osd(dir / "ceph-osd.0.asok");
  osd.on(std::string(adminsock::histogramDumpCommand),
         Reply::body(readTestdata("osd/osd.0.perf_histogram_dump.json")).after(100ms));
  osd.on(std::string(adminsock::perfDumpCommand),
         Reply::body(readTestdata("osd/osd.0.perf_dump.json")).after(100ms));
  Serving s = startServing({"-ceph-socket-dir", dir.path()});
  ASSERT_TRUE(s.proc);
  const std::string success =
      "ceph_osd_perf_scrape_success{ceph_daemon=\"osd.0\",host=\"" + localHostname() + "\"} 1\n";

  constexpr int kRounds = 12;
  HttpConn conn(s.port);
  for (int round = 1; round <= kRounds; ++round) {
    const int64_t connectedBefore = osd.connections();
    auto scrape = std::async(std::launch::async, [&] {
      conn.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
      return conn.read();
    });
    // The scrape holds its first connection to the OSD: now both reports.
    for (int i = 0; i < 3000 && osd.connections() == connectedBefore; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(::kill(s.proc->pid(), SIGUSR2), 0);
    ASSERT_EQ(::kill(s.proc->pid(), SIGUSR1), 0);

    std::optional<Response> r = scrape.get();
    ASSERT_TRUE(r) << "round " << round << "\n" << s.proc->err();
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find(success), std::string::npos) << "round " << round;
    // Each round's reports end before the next round's signals, so that none is dropped.
    ASSERT_TRUE(s.proc->waitForLog("Discovered 1 OSD(s) under " + dir.path() + ":", round))
        << s.proc->err();
  }

  const std::string log = s.proc->err();
  EXPECT_EQ(count(log, "Probing osd.0 ..."), kRounds);
  EXPECT_EQ(count(log, "  scraped in "), kRounds);
  EXPECT_EQ(count(log, "  failed: "), 0) << log;
  EXPECT_EQ(count(log, "ThreadSanitizer"), 0) << log;
  // A probe and a scrape had the OSD at the same time: a single scrape of one OSD opens its
  // connections one after another.
  EXPECT_GE(osd.maxConcurrent(), 2);
  EXPECT_EQ(osd.connections(), 3 * kRounds);
  EXPECT_TRUE(s.proc->running());
}

}  // namespace
}  // namespace kelvo::test
