// The bounds on client connections, against the real program: the descriptor limit and the
// reserve left for the OSD exchanges, the time limits of heads, idle connections and stalled
// answers, and the shared pool of unfinished heads.
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/http_harness.h"
#include "load_support.h"

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool has(const std::string& hay, std::string_view needle) {
  return hay.find(needle) != std::string::npos;
}

// True when the exporter closes `c` within `ms` (anything it sent before is dropped).
bool closedWithin(HttpConn& c, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() < 0 || !c.readable(static_cast<int>(left.count()))) return false;
    if (c.closedByPeer()) return true;
    c.read();  // an answer: take it and wait on
  }
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// "Max open files" of /proc/<pid>/limits: soft, hard.
std::pair<std::string, std::string> fileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

class FourOsds : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      auto osd = std::make_unique<FakeOsd>(dir_ / ("ceph-osd." + std::to_string(i) + ".asok"));
      osd->serveOsd(readTestdata("osd/osd.0.perf_histogram_dump.json"),
                    readTestdata("osd/osd.0.perf_dump.json"));
      osds_.push_back(std::move(osd));
    }
  }
  // The problems of a scrape answer: status, and every OSD answering.
  static std::vector<std::string> scrapeProblems(const std::optional<Response>& r) {
    if (!r) return {"no answer"};
    if (r->status != 200) return {"status " + std::to_string(r->status)};
    auto families = parseText(r->body);
    if (!families) return {families.error().message()};
    return osdProblems(*families, {"osd.0", "osd.1", "osd.2", "osd.3"}, {});
  }
  TempDir dir_;
  std::vector<std::unique_ptr<FakeOsd>> osds_;
};

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  uint64_t hard = own.rlim_max == RLIM_INFINITY ? 1u << 20 : own.rlim_max;
  if (hard <= 256) GTEST_SKIP() << "hard limit " << hard << " leaves nothing to raise";
  TempDir empty;
  Launch launch;
  launch.nofile = {256, hard};
  Serving s = startServing({"-ceph-socket-dir", empty.path()}, launch);
  ASSERT_TRUE(s.proc);
  auto [soft, hardSeen] = fileLimits(s.proc->pid());
  EXPECT_EQ(hardSeen, std::to_string(hard));
  EXPECT_EQ(soft, hardSeen);
}

// At the cap, the longest idle connection gives way, then one whose head is slow in coming, and
// failing both a newcomer is closed at once; the reserve stays free for the OSD exchanges.
TEST_F(FourOsds, ClientConnectionsNeverTakeTheReserve) {
  constexpr int limit = 128, parallel = 2;
  constexpr int reserve = 2 * parallel + 32;
  Launch launch;
  launch.testing = true;
  launch.httpLimits = "head=60s slowhead=4s";
  launch.nofile = {limit, limit};
  Serving s = startServing({"-ceph-socket-dir", dir_.path(), "-parallel", std::to_string(parallel)},
                           launch);
  ASSERT_TRUE(s.proc);
  pid_t pid = s.proc->pid();

  HttpConn kept(s.port);
  ASSERT_TRUE(kept.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(scrapeProblems(kept.read()), std::vector<std::string>{});

  // Silent newcomers fill every place: the idle one goes first, and the rest beyond the cap
  // are closed as they come, as is a scrape on a new connection, while no head is slow yet.
  auto filled = Clock::now();
  std::vector<std::unique_ptr<HttpConn>> silent;
  for (int i = 0; i < limit; ++i) silent.push_back(std::make_unique<HttpConn>(s.port));
  HttpConn refused(s.port);
  refused.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(refused.read());
  EXPECT_LT(secondsSince(filled), 4.0) << "too slow to see the refusal; the machine is loaded";
  EXPECT_TRUE(closedWithin(kept, 5000));
  std::vector<HttpConn*> held;
  for (auto& c : silent) {
    if (!closedWithin(*c, 20)) held.push_back(c.get());
  }
  EXPECT_LE(static_cast<int>(held.size()), limit - reserve);
  EXPECT_GE(static_cast<int>(held.size()), limit - reserve - 20);
  EXPECT_LE(descriptorsOf(pid), limit - reserve + 1);

  // Once the silent heads are slow, a scrape takes the place of the one waiting longest, and
  // is answered with every OSD: the exchanges had their descriptors.
  std::this_thread::sleep_until(filled + 4500ms);
  HttpConn scrape(s.port);
  ASSERT_TRUE(scrape.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(scrapeProblems(scrape.read()), std::vector<std::string>{});
  ASSERT_FALSE(held.empty());
  EXPECT_TRUE(closedWithin(*held.front(), 2000));
  int stillHeld = 0;
  for (size_t i = 1; i < held.size(); ++i) stillHeld += held[i]->readable(0) ? 0 : 1;
  EXPECT_EQ(stillHeld, static_cast<int>(held.size()) - 1);
  EXPECT_FALSE(has(s.proc->err(), "Accept error")) << s.proc->err();
  EXPECT_FALSE(has(s.proc->err(), "too many open files")) << s.proc->err();
}

TEST(ClientTimeouts, HeadsIdleConnectionsAndStalledAnswers) {
  Simulator sim({"--count", "16"});
  ASSERT_TRUE(sim.ready()) << sim.err();
  Launch launch;
  launch.testing = true;
  launch.httpLimits = "head=500ms idle=2s stall=1s";
  Serving s = startServing({"-ceph-socket-dir", sim.dir()}, launch);
  ASSERT_TRUE(s.proc);
  pid_t pid = s.proc->pid();
  int before = descriptorsOf(pid);

  // A connection that says nothing, and one that trickles its head, go after the head time.
  auto start = Clock::now();
  HttpConn silent(s.port);
  HttpConn trickle(s.port);
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
  size_t sent = 0;
  while (sent < head.size() && trickle.send(head.substr(sent, 1)) && !trickle.readable(0)) {
    ++sent;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(sent, head.size()) << "the trickled head was read to its end";
  EXPECT_TRUE(closedWithin(trickle, 3000));
  EXPECT_GE(secondsSince(start), 0.45);
  EXPECT_TRUE(closedWithin(silent, 3000));

  // A kept-alive connection stays while idle less than the idle time; the head time of its next
  // request counts from that request's first byte; idle for longer, it is closed.
  HttpConn kept(s.port);
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(kept.read());
  EXPECT_FALSE(kept.readable(1200));
  ASSERT_TRUE(kept.send("GET / HTT"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(kept.send("P/1.1\r\nHost: x\r\n\r\n"));
  auto second = kept.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  auto idleFrom = Clock::now();
  EXPECT_TRUE(closedWithin(kept, 6000));
  EXPECT_GE(secondsSince(idleFrom), 1.9);

  // A client that asks for answer after answer and reads none is dropped once nothing moves.
  HttpConn stalled(s.port);
  std::string many;
  for (int i = 0; i < 40; ++i) many += "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(stalled.send(many));
  auto deadline = Clock::now() + 20s;
  // Seen open first: the exporter may not have accepted the connection yet.
  const auto seen = Clock::now() + 2s;
  while (descriptorsOf(pid) <= before && Clock::now() < seen) std::this_thread::sleep_for(5ms);
  while (descriptorsOf(pid) > before && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  // At most the count at start: start-up may still have held a descriptor of its own then.
  EXPECT_LE(descriptorsOf(pid), before) << "the stalled connection is still open";
  EXPECT_TRUE(s.proc->running());
  Response r = request(s.port, "GET", "/");
  EXPECT_EQ(r.status, 200);
}

TEST(ClientTimeouts, TheRealHeadTimeIsTenSeconds) {
  TempDir empty;
  Serving s = startServing({"-ceph-socket-dir", empty.path()});
  ASSERT_TRUE(s.proc);
  auto start = Clock::now();
  HttpConn trickle(s.port);
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(100, 'X') + ": y\r\n\r\n";
  for (size_t i = 0; i < head.size() && !trickle.readable(0); ++i) {
    if (!trickle.send(head.substr(i, 1))) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(closedWithin(trickle, 30000));
  double took = secondsSince(start);
  EXPECT_GE(took, 9.5);
  EXPECT_LE(took, 20.0);
}

// Unfinished heads near the 1 MiB limit draw on one shared pool: past it, heads are refused
// with 431, and the memory they hold stays bounded whatever the number of connections.
TEST(HeadMemory, UnfinishedHeadsShareOneBoundedPool) {
  TempDir empty;
  Serving s = startServing({"-ceph-socket-dir", empty.path()});
  ASSERT_TRUE(s.proc);
  [[maybe_unused]] pid_t pid = s.proc->pid();
  constexpr int kConns = 48;
  std::vector<std::unique_ptr<HttpConn>> conns;
  std::string big = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(900 << 10, 'a');
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<HttpConn>(s.port));
    conns.back()->send(big);
  }
  int refused = 0;
  for (auto& c : conns) {
    if (!c->readable(200)) continue;
    auto r = c->read();
    if (r && r->status == 431) ++refused;
  }
  // 16 MiB of pool holds about fifteen heads of 900 KiB.
  EXPECT_GE(refused, kConns - 20);
  // The memory bound holds for the program as shipped; AddressSanitizer's own shadow and
  // quarantine take far more than the heads do.
#if !defined(__SANITIZE_ADDRESS__)
  Memory m = memoryOf(pid);
  EXPECT_LT(m.rssKiB, 48 << 10) << "RSS " << m.rssKiB << " KiB";
#endif
  Response r = request(s.port, "GET", "/metrics");
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace kelvo::test
