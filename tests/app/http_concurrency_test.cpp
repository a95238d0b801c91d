// Requests served side by side by the real program: a slow OSD holds only the scrapes that wait
// for it.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_harness.h"
#include "support/fake_osd.h"

namespace kelvo::test {
namespace {

bool has(const std::string& hay, std::string_view needle) {
  return hay.find(needle) != std::string::npos;
}

const char* getMetrics = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(ExporterConcurrency, SlowOsdHoldsOnlyTheScrapeThatWaitsForIt) {
  TempDir dir;
  FakeOsd osd(dir / "ceph-osd.1.asok");
  // The first connection is answered long after the time budget has run out; later ones at once.
  std::string histograms = readTestdata("osd/osd.0.perf_histogram_dump.json");
  osd.push(Reply::body(histograms).after(std::chrono::seconds(60)));
  osd.serveOsd(histograms, readTestdata("osd/osd.0.perf_dump.json"));
  Serving s = startServing({"-ceph-socket-dir", dir.path(), "-timeout", "5s"});
  ASSERT_TRUE(s.proc);

  HttpConn slow(s.port);
  slow.send(getMetrics);
  for (int i = 0; i < 3000 && osd.connections() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(osd.connections(), 1);

  // The landing page and the variables page are answered meanwhile; a second scrape joins the
  // held gather instead of starting another.
  EXPECT_EQ(request(s.port, "GET", "/").status, 200);
  EXPECT_EQ(request(s.port, "GET", "/debug/vars").status, 200);
  HttpConn second(s.port);
  second.send(getMetrics);
  EXPECT_FALSE(second.readable(0));
  EXPECT_FALSE(slow.readable(0));

  // Both end when the time budget does, with the OSD marked as failed, from one exchange.
  for (HttpConn* c : {&slow, &second}) {
    auto answer = c->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(has(answer->body, "ceph_osd_perf_scrape_success{ceph_daemon=\"osd.1\",host=\"" +
                                      localHostname() + "\"} 0\n"))
        << answer->body;
  }
  EXPECT_EQ(osd.connections(), 1);
}

TEST(ExporterConcurrency, ManyScrapesAtOnceAllComplete) {
  TempDir dir;
  std::vector<std::unique_ptr<FakeOsd>> osds;
  for (const char* name : {"ceph-osd.0.asok", "ceph-osd.1.asok", "ceph-osd.2.asok"}) {
    osds.push_back(std::make_unique<FakeOsd>(dir / name));
    osds.back()->serveOsd(readTestdata("osd/osd.0.perf_histogram_dump.json"),
                          readTestdata("osd/osd.0.perf_dump.json"));
  }
  Serving s = startServing({"-ceph-socket-dir", dir.path(), "-parallel", "2"});
  ASSERT_TRUE(s.proc);

  constexpr int clients = 8;
  std::vector<std::unique_ptr<HttpConn>> conns;
  for (int i = 0; i < clients; ++i) {
    conns.push_back(std::make_unique<HttpConn>(s.port));
    // Two scrapes per connection, sent at once.
    conns.back()->send(std::string(getMetrics) + "GET /metrics HTTP/1.1\r\nHost: x\r\n" +
                       "Accept-Encoding: gzip\r\n\r\n");
  }
  for (auto& c : conns) {
    auto plain = c->read();
    auto zipped = c->read();
    ASSERT_TRUE(plain && zipped);
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(zipped->status, 200);
    std::string unzipped = gunzip(zipped->body);
    for (const std::string* body : {&plain->body, &unzipped}) {
      for (const char* id : {"0", "1", "2"}) {
        EXPECT_TRUE(
            has(*body, std::string("ceph_osd_perf_scrape_success{ceph_daemon=\"osd.") + id + "\","))
            << id;
      }
    }
  }
  Response after = request(s.port, "GET", "/metrics");
  EXPECT_TRUE(has(after.body, "promhttp_metric_handler_requests_total{code=\"200\"} " +
                                  std::to_string(2 * clients) + "\n"));
  EXPECT_TRUE(has(after.body, "\npromhttp_metric_handler_requests_in_flight 1\n"));
}

// Prometheus's time budget: each request is answered by its own deadline (the budget less its
// margin) with the OSD that has not answered marked failed, from one shared gather, long before
// the exchange's own time limit.
TEST(ExporterConcurrency, EachScrapeIsAnsweredWithinItsOwnTimeBudget) {
  TempDir dir;
  FakeOsd healthy(dir / "ceph-osd.1.asok");
  FakeOsd silent(dir / "ceph-osd.2.asok");
  std::string histograms = readTestdata("osd/osd.0.perf_histogram_dump.json");
  std::string perf = readTestdata("osd/osd.0.perf_dump.json");
  healthy.serveOsd(histograms, perf);
  silent.push(Reply::body(histograms).after(std::chrono::seconds(60)));
  silent.serveOsd(histograms, perf);
  Serving s = startServing({"-ceph-socket-dir", dir.path(), "-timeout", "60s"});
  ASSERT_TRUE(s.proc);

  auto scrape = [](std::string_view budget) {
    return std::string("GET /metrics HTTP/1.1\r\nHost: x\r\n"
                       "X-Prometheus-Scrape-Timeout-Seconds: ") +
           std::string(budget) + "\r\n\r\n";
  };
  const auto start = std::chrono::steady_clock::now();
  HttpConn shortBudget(s.port);
  shortBudget.send(scrape("1"));
  HttpConn longBudget(s.port);
  longBudget.send(scrape("4"));

  auto first = shortBudget.read();
  ASSERT_TRUE(first);
  EXPECT_FALSE(longBudget.readable(0)) << "the longer budget still waits for the silent OSD";
  auto second = longBudget.read();
  ASSERT_TRUE(second);
  // Far below the exchange's own limit of a minute; the margins are for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  for (const Response* r : {&*first, &*second}) {
    EXPECT_EQ(r->status, 200);
    const std::string host = "\",host=\"" + localHostname() + "\"} ";
    EXPECT_TRUE(has(r->body, "ceph_osd_perf_scrape_success{ceph_daemon=\"osd.1" + host + "1\n"))
        << r->body;
    EXPECT_TRUE(has(r->body, "ceph_osd_perf_scrape_success{ceph_daemon=\"osd.2" + host + "0\n"))
        << r->body;
    EXPECT_TRUE(has(r->body, "ceph_osd_op_r_latency_seconds_count{ceph_daemon=\"osd.1\""));
  }
  EXPECT_TRUE(s.proc->waitForLog(
      "scrape osd.2 failed: deadline exceeded: no answer within the scrape's time budget", 2))
      << s.proc->err();
  EXPECT_EQ(silent.connections(), 1) << "both requests share one exchange";
}

}  // namespace
}  // namespace kelvo::test
