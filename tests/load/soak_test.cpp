// A minute of steady scraping against 64 simulated OSDs, some slow and some failing, while a
// thousand idle keep-alive connections stay open: every answer complete and right, the resident
// memory flat after warm-up, and the descriptors back to their count once the clients leave.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/http_harness.h"
#include "load/load_support.h"

namespace kelvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr int kOsds = 64;
constexpr int kIdleConnections = 1000;
constexpr auto kWarmUp = seconds(10);

// The measurement window after warm-up; KELVO_LOAD_WINDOW (seconds) shortens it for a quick try.
seconds window() {
  if (const char* s = std::getenv("KELVO_LOAD_WINDOW")) return seconds(std::atoi(s));
  return seconds(50);
}

const char* const kProtoAccept =
    "Accept: application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
    "encoding=delimited";

struct Variant {
  const char* name;
  bool proto;
  bool gzip;
};
constexpr Variant kVariants[] = {
    {"text", false, false},
    {"text+gzip", false, true},
    {"protobuf", true, false},
    {"protobuf+gzip", true, true},
};

// What the scrapers saw, shared between their threads.
class Tally {
 public:
  void answered() { ++answers_; }
  void failed(std::string what) {
    ++failures_;
    std::lock_guard lock(mu_);
    if (firstFailures_.size() < 5) firstFailures_.push_back(std::move(what));
  }
  int answers() const { return answers_; }
  int failures() const { return failures_; }
  std::vector<std::string> firstFailures() const {
    std::lock_guard lock(mu_);
    return firstFailures_;
  }

 private:
  std::atomic<int> answers_{0}, failures_{0};
  mutable std::mutex mu_;
  std::vector<std::string> firstFailures_;
};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += "\n  " + i;
  return out;
}

// The problems of one answer of the variant `v`, none when it is complete and right.
std::vector<std::string> judge(const std::optional<Response>& r, const Variant& v,
                               const std::set<std::string>& healthy,
                               const std::set<std::string>& failing) {
  if (!r) return {"no complete answer"};
  if (r->status != 200) return {"status " + std::to_string(r->status)};
  std::string type = r->header("Content-Type");
  std::string wantType = v.proto ? "application/vnd.google.protobuf; "
                                   "proto=io.prometheus.client.MetricFamily; encoding=delimited"
                                 : "text/plain; version=0.0.4";
  if (!type.starts_with(wantType)) return {"Content-Type " + type};
  std::string encoding = r->header("Content-Encoding");
  if (encoding != (v.gzip ? "gzip" : "<absent>")) return {"Content-Encoding " + encoding};
  std::string body = v.gzip ? gunzip(r->body) : r->body;
  auto families = v.proto ? parseDelimited(body) : parseText(body);
  if (!families) return {"body: " + families.error().message()};
  std::vector<std::string> problems = osdProblems(*families, healthy, failing);
  if (!families->contains("promhttp_metric_handler_requests_total") ||
      !families->contains("process_resident_memory_bytes")) {
    problems.push_back("built-in families missing");
  }
  return problems;
}

void scrapeUntil(uint16_t port, const Variant& v, Clock::time_point stop,
                 const std::set<std::string>& healthy, const std::set<std::string>& failing,
                 Tally& tally) {
  std::string req = "GET /metrics HTTP/1.1\r\nHost: load\r\n";
  if (v.proto) req += std::string(kProtoAccept) + "\r\n";
  if (v.gzip) req += "Accept-Encoding: gzip\r\n";
  req += "\r\n";
  auto conn = std::make_unique<HttpConn>(port);
  while (Clock::now() < stop) {
    std::optional<Response> r;
    if (conn->send(req)) r = conn->read();
    auto problems = judge(r, v, healthy, failing);
    if (problems.empty()) {
      tally.answered();
      continue;
    }
    tally.failed(std::string(v.name) + ": " + joined(problems));
    if (tally.failures() > 20) return;  // broken for good: the first failures tell why
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    conn = std::make_unique<HttpConn>(port);  // the keep-alive connection may be gone
  }
}

std::string curve(const std::vector<int64_t>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    out += (i % 10 == 0 ? "\n    " : " ") + std::to_string(values[i]);
  }
  return out;
}

TEST(Soak, SteadyScrapesBesideAThousandIdleConnections) {
  ASSERT_GE(raiseDescriptorLimit(4 * kIdleConnections), 2u * kIdleConnections)
      << "too few descriptors allowed for this test";

  // Slow OSDs take 200 to 800 ms; three OSDs fail in three ways.
  std::vector<std::string> simArgs = {"--count", std::to_string(kOsds), "--replay", "alt"};
  for (const char* f : {"5:delay:200", "21:delay:400", "37:delay:600", "53:delay:800", "10:refuse",
                        "30:close", "50:garbage"}) {
    simArgs.insert(simArgs.end(), {"--fault", f});
  }
  const std::set<std::string> failing = {"osd.10", "osd.30", "osd.50"};
  std::set<std::string> healthy;
  for (int i = 0; i < kOsds; ++i) {
    if (!failing.contains("osd." + std::to_string(i))) healthy.insert("osd." + std::to_string(i));
  }
  Simulator sim(simArgs);
  ASSERT_TRUE(sim.ready()) << sim.err();
  Serving s = startServing({"-ceph-socket-dir", sim.dir()});
  ASSERT_TRUE(s.proc);
  const pid_t pid = s.proc->pid();

  // One scrape first, so that the resting count includes whatever the first one sets up.
  {
    HttpConn c(s.port);
    c.send("GET /metrics HTTP/1.1\r\nHost: load\r\n\r\n");
    auto problems = judge(c.read(), kVariants[0], healthy, failing);
    ASSERT_TRUE(problems.empty()) << joined(problems);
  }
  // The exporter closes its end of that connection when it sees the client's close: wait until
  // the count stops moving.
  int fdsBefore = descriptorsOf(pid);
  for (auto giveUp = Clock::now() + seconds(5); Clock::now() < giveUp;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int n = descriptorsOf(pid);
    if (n == fdsBefore) break;
    fdsBefore = n;
  }
  const int64_t rssAtRest = memoryOf(pid).rssKiB;

  std::vector<std::unique_ptr<HttpConn>> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    idle.push_back(std::make_unique<HttpConn>(s.port));
    ASSERT_TRUE(idle.back()->ok()) << "connection " << i;
    idle.back()->send("GET / HTTP/1.1\r\nHost: load\r\n\r\n");
    auto r = idle.back()->read();
    ASSERT_TRUE(r && r->status == 200) << "connection " << i;
  }

  const int64_t rssIdle = memoryOf(pid).rssKiB;

  Tally tally;
  const Clock::time_point start = Clock::now();
  const Clock::time_point stop = start + kWarmUp + window();
  std::vector<std::thread> scrapers;
  for (const Variant& v : kVariants) {
    scrapers.emplace_back([&, &v = v] { scrapeUntil(s.port, v, stop, healthy, failing, tally); });
  }

  // One sample a second, from the start of the scrapes to their end.
  std::vector<int64_t> rss, fds;
  for (int tick = 1; Clock::now() < stop; ++tick) {
    std::this_thread::sleep_until(std::min(stop, start + seconds(tick)));
    rss.push_back(memoryOf(pid).rssKiB);
    fds.push_back(descriptorsOf(pid));
  }
  for (auto& t : scrapers) t.join();
  const int fdsWith = descriptorsOf(pid);

  // The idle connections were kept: each is answered again.
  int stillServed = 0;
  for (auto& c : idle) {
    c->send("GET / HTTP/1.1\r\nHost: load\r\n\r\n");
    auto r = c->read();
    if (r && r->status == 200) ++stillServed;
  }
  idle.clear();
  const int64_t rssAfter = memoryOf(pid).rssKiB;
  int fdsAfter = descriptorsOf(pid);
  for (auto giveUp = Clock::now() + seconds(10); fdsAfter > fdsBefore && Clock::now() < giveUp;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fdsAfter = descriptorsOf(pid);
  }

  // The level at the start of the window: the median of the last five warm-up samples, since
  // any one sample may catch several answers in the making.
  const size_t warm = static_cast<size_t>(kWarmUp / seconds(1));
  ASSERT_GT(rss.size(), warm) << "the window ended before the warm-up did";
  std::vector<int64_t> lastWarm(rss.begin() + static_cast<ptrdiff_t>(warm) - 5,
                                rss.begin() + static_cast<ptrdiff_t>(warm));
  std::nth_element(lastWarm.begin(), lastWarm.begin() + 2, lastWarm.end());
  const int64_t base = lastWarm[2];
  int64_t lo = base, hi = base;
  for (size_t i = warm; i < rss.size(); ++i) {
    lo = std::min(lo, rss[i]);
    hi = std::max(hi, rss[i]);
  }
  std::cout << "answers: " << tally.answers() << " complete, " << tally.failures() << " failed\n"
            << "exporter VmRSS KiB: at rest " << rssAtRest << ", with " << kIdleConnections
            << " idle connections " << rssIdle << ", after all clients left " << rssAfter << "\n"
            << "exporter VmRSS KiB, one a second (warm-up " << warm
            << " s, then the window):" << curve(rss) << "\n  window: base " << base << ", min "
            << lo << " (" << (lo - base) * 100.0 / base << "%), max " << hi << " (+"
            << (hi - base) * 100.0 / base << "%)\n"
            << "exporter descriptors, one a second:" << curve(fds) << "\n"
            << "descriptors: before " << fdsBefore << ", with " << kIdleConnections
            << " idle connections and the scrapers " << fdsWith << ", after " << fdsAfter << "\n";

  EXPECT_EQ(tally.failures(), 0) << joined(tally.firstFailures());
  EXPECT_GE(tally.answers(), static_cast<int>(std::size(kVariants)));
  EXPECT_EQ(stillServed, kIdleConnections);
  EXPECT_LE(hi, base + base / 10) << "resident memory grew during the window";
  EXPECT_GE(lo, base - base / 10) << "resident memory fell during the window";
  EXPECT_GE(fdsWith, fdsBefore + kIdleConnections);
  EXPECT_EQ(fdsAfter, fdsBefore) << "descriptors left open";
  EXPECT_TRUE(s.proc->running());

  // The log holds the start line and the failures of the three failing OSDs, nothing else.
  std::string log = s.proc->err();
  int unexpected = 0;
  for (size_t at = 0; at < log.size();) {
    size_t nl = log.find('\n', at);
    std::string line = log.substr(at, nl - at);
    at = nl == std::string::npos ? log.size() : nl + 1;
    bool known = line.find(" listening on ") != std::string::npos;
    for (const auto& d : failing)
      known |= line.find(" scrape " + d + " failed: ") != std::string::npos;
    if (!known && ++unexpected <= 5) ADD_FAILURE() << "unexpected log line: " << line;
  }
}

}  // namespace
}  // namespace kelvo::test
