// Answers at the length limit: the largest allowed one is read whole and its memory given back;
// one a byte longer is refused before anything is allocated for it.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/http_harness.h"
#include "load/load_support.h"

namespace kelvo::test {
namespace {

constexpr uint32_t kLimit = 67108864;
constexpr int64_t kMiB = 1024;  // in KiB

// The histogram lines of osd.0 in a text answer (their values come from the answer alone).
std::vector<std::string> histogramLines(const std::string& body) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < body.size();) {
    size_t nl = body.find('\n', at);
    std::string line = body.substr(at, nl - at);
    at = nl == std::string::npos ? body.size() : nl + 1;
    if (line.starts_with("ceph_osd_op_")) lines.push_back(line);
  }
  return lines;
}

struct Host {
  explicit Host(std::string timeout = "5s") : osd(dir / "ceph-osd.0.asok") {
    osd.serveOsd(histograms, readTestdata("osd/osd.0.perf_dump.json"));
    served = startServing({"-ceph-socket-dir", dir.path(), "-timeout", timeout});
  }
  std::string scrape() {
    Response r = request(served.port, "GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    return r.body;
  }
  Memory memory() const { return memoryOf(served.proc->pid()); }

  TempDir dir;
  std::string histograms = readTestdata("osd/osd.0.perf_histogram_dump.json");
  FakeOsd osd;
  Serving served;
};

const std::string kSuccess = "ceph_osd_perf_scrape_success{ceph_daemon=\"osd.0\",";

TEST(BigAnswers, LargestAllowedAnswerIsReadAndItsMemoryGivenBack) {
  Host host;
  ASSERT_TRUE(host.served.proc);
  host.scrape();
  const std::string normal = host.scrape();
  const Memory before = host.memory();

  // The recorded dump, padded with blanks to exactly the limit.
  {
    std::string big = lengthField(kLimit) + host.histograms;
    ASSERT_LT(big.size(), 4 + kLimit);
    big.resize(4 + kLimit, ' ');
    host.osd.push(Reply::raw(std::move(big)));
  }
  const std::string bigAnswer = host.scrape();
  const Memory peak = host.memory();
  host.scrape();
  // The body grew in steps, the smaller of which the heap keeps until the exporter has been
  // idle for half a second and trims it.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Memory after = host.memory();

  std::cout << "exporter VmRSS KiB: before " << before.rssKiB << " (peak " << before.peakKiB
            << "), after the " << kLimit << "-byte answer " << peak.rssKiB << " (peak "
            << peak.peakKiB << "), one normal scrape and 2s idle later " << after.rssKiB << "\n";
  EXPECT_NE(bigAnswer.find(kSuccess + "host=\"" + localHostname() + "\"} 1\n"), std::string::npos);
  EXPECT_EQ(histogramLines(bigAnswer), histogramLines(normal));
  EXPECT_FALSE(histogramLines(normal).empty());
  // The whole body was held at once (the measurement sees it) and then let go.
  EXPECT_GE(peak.peakKiB - before.rssKiB, 60 * kMiB);
  EXPECT_LE(after.rssKiB, before.rssKiB + 8 * kMiB);
}

TEST(BigAnswers, OneByteMoreIsRefusedWithoutAllocating) {
  Host host;
  ASSERT_TRUE(host.served.proc);
  host.scrape();
  host.scrape();
  const Memory before = host.memory();

  host.osd.push(Reply::raw(lengthField(kLimit + 1)));
  const std::string refused = host.scrape();
  const Memory after = host.memory();

  std::cout << "exporter VmRSS KiB: before " << before.rssKiB << " (peak " << before.peakKiB
            << "), after the refused answer " << after.rssKiB << " (peak " << after.peakKiB
            << ")\n";
  EXPECT_NE(refused.find(kSuccess + "host=\"" + localHostname() + "\"} 0\n"), std::string::npos);
  EXPECT_TRUE(
      host.served.proc->waitForLog("scrape osd.0 failed: response too large: 67108865 bytes"));
  EXPECT_LE(after.peakKiB - before.peakKiB, 8 * kMiB);
}

// Hostile answers cost what their bytes weigh: an OSD that announces the largest length and
// then goes silent costs the bytes it sent, and the largest answer shaped to decode into many
// small lists is refused by the decoder's limits at a small multiple of its size.
TEST(BigAnswers, HostileAnswersCostWhatTheyWeigh) {
  Host host("10s");
  ASSERT_TRUE(host.served.proc);
  host.scrape();
  host.scrape();
  Memory before = host.memory();

  Reply silent = Reply::raw(lengthField(kLimit) + R"({"osd": {)");
  silent.end = Reply::End::Hold;
  host.osd.push(silent);
  std::string answer = host.scrape();
  Memory after = host.memory();
  std::cout << "announced " << kLimit << " bytes, sent 10, silent: peak KiB " << before.peakKiB
            << " -> " << after.peakKiB << "\n";
  EXPECT_NE(answer.find(kSuccess + "host=\"" + localHostname() + "\"} 0\n"), std::string::npos);
  EXPECT_TRUE(host.served.proc->waitForLog("scrape osd.0 failed: read body: read unix ->" +
                                           host.osd.path() + ": i/o timeout"));
  EXPECT_LE(after.peakKiB - before.peakKiB, 8 * kMiB);

  // 64 MiB of rows of one count each: [[0],[0],...].
  std::string rows = R"({"osd": {"h": {"values": [[0])";
  rows.reserve(kLimit);
  while (rows.size() + 4 + 4 <= kLimit) rows += ",[0]";
  rows += "]}}}";
  rows.resize(kLimit, ' ');
  host.osd.push(Reply::raw(lengthField(kLimit) + rows));
  rows = std::string();
  before = host.memory();
  answer = host.scrape();
  after = host.memory();
  std::cout << "64 MiB of [0] rows: peak KiB " << before.peakKiB << " -> " << after.peakKiB << "\n";
  EXPECT_NE(answer.find(kSuccess + "host=\"" + localHostname() + "\"} 0\n"), std::string::npos);
  EXPECT_TRUE(host.served.proc->waitForLog(
      R"(scrape osd.0 failed: parse: histogram "h": more than 1024 rows)"))
      << host.served.proc->err();
  EXPECT_LE(after.peakKiB - before.peakKiB, 160 * kMiB);
}

}  // namespace
}  // namespace kelvo::test
