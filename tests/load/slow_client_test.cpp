// Clients that send their request heads slowly, or never finish them, hold only their own
// connections: with more of them than the exporter has threads, everyone else is served.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/http_harness.h"

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;

TEST(SlowClients, HoldOnlyTheirOwnConnections) {
  TempDir dir;
  FakeOsd osd(dir / "ceph-osd.0.asok");
  osd.serveOsd(readTestdata("osd/osd.0.perf_histogram_dump.json"),
               readTestdata("osd/osd.0.perf_dump.json"));
  Serving s = startServing({"-ceph-socket-dir", dir.path()});
  ASSERT_TRUE(s.proc);

  // The exporter serves on at most four threads; these outnumber them.
  constexpr int kDribblers = 8, kStuck = 8;
  const std::string slowRequest = "GET /metrics HTTP/1.1\r\nHost: slow\r\n\r\n";

  std::vector<std::unique_ptr<HttpConn>> stuck;
  for (int i = 0; i < kStuck; ++i) {
    stuck.push_back(std::make_unique<HttpConn>(s.port));
    ASSERT_TRUE(stuck.back()->send("GET / HTTP/1.1\r\nHost: stuck\r\nAccept: */*"));
  }

  // Each dribbler sends its head a byte at a time, 100 ms apart: about four seconds, well inside
  // the ten seconds a head may take.
  std::atomic<int> started{0}, finishedSending{0};
  std::vector<std::optional<Response>> slowAnswers(kDribblers);
  std::vector<std::thread> dribblers;
  for (int i = 0; i < kDribblers; ++i) {
    dribblers.emplace_back([&, i] {
      HttpConn c(s.port);
      for (size_t b = 0; b < slowRequest.size(); ++b) {
        if (!c.send(slowRequest.substr(b, 1))) return;
        if (b == 0) ++started;
        if (b + 1 < slowRequest.size()) std::this_thread::sleep_for(100ms);
      }
      ++finishedSending;
      slowAnswers[static_cast<size_t>(i)] = c.read();
    });
  }
  while (started < kDribblers) std::this_thread::sleep_for(5ms);

  // Meanwhile the others come and go, on fresh connections and on one kept alive.
  const std::string hostLabel = "host=\"" + localHostname() + "\"";
  for (int i = 0; i < 10; ++i) {
    Response landing = request(s.port, "GET", "/");
    EXPECT_EQ(landing.status, 200);
    EXPECT_TRUE(landing.body.starts_with("<html><body><h1>KELVO Ceph Exporter</h1>"));
  }
  HttpConn kept(s.port);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(kept.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto m = kept.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, 200);
    EXPECT_NE(
        m->body.find("ceph_osd_perf_scrape_success{ceph_daemon=\"osd.0\"," + hostLabel + "} 1\n"),
        std::string::npos);
  }
  EXPECT_EQ(finishedSending, 0) << "the slow heads ended before the others were served";

  // The slow heads are answered once complete; the unfinished ones still wait, unanswered.
  for (auto& t : dribblers) t.join();
  for (const auto& a : slowAnswers) {
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_NE(a->body.find("ceph_osd_perf_scrape_success{ceph_daemon=\"osd.0\""),
              std::string::npos);
  }
  for (auto& c : stuck) EXPECT_FALSE(c->readable(0));

  // Finishing a stuck head, even now (within its ten seconds), gets its answer: the connection
  // was held, not dropped.
  ASSERT_TRUE(stuck.front()->send("\r\n\r\n"));
  auto late = stuck.front()->read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_TRUE(s.proc->running());
}

}  // namespace
}  // namespace kelvo::test
