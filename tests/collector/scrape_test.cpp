// Whole scrapes against fake OSD peers: what each OSD yields, what is logged, how many run at once.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "adminsock/exchange.h"
#include "collector/collector.h"
#include "golden.h"
#include "support/log_capture.h"
#include "metrics/registry.h"
#include "support/fake_osd.h"

namespace kelvo::collector {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeOsd;
using test::LogCapture;
using test::Reply;
using test::TempDir;

constexpr std::chrono::nanoseconds kTimeout = std::chrono::seconds(5);
const std::string kHistogramRequest = std::string(adminsock::histogramDumpCommand) + '\0';
const std::string kPerfRequest = std::string(adminsock::perfDumpCommand) + '\0';

// Runs collect() of each collector at once, each on a strand of its own over two threads, as
// the registry does, and returns each one's samples.
std::vector<std::vector<metrics::Metric>> collectAll(std::vector<Collector*> cs) {
  asio::io_context io;
  std::vector<metrics::MetricSink> sinks(cs.size());
  for (size_t i = 0; i < cs.size(); ++i) {
    asio::co_spawn(asio::make_strand(io), cs[i]->collect(sinks[i]),
                   [](std::exception_ptr e) { EXPECT_FALSE(e) << "collect threw"; });
  }
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  std::vector<std::vector<metrics::Metric>> out(cs.size());
  for (size_t i = 0; i < cs.size(); ++i) {
    for (auto& r : sinks[i].take()) {
      if (r) {
        out[i].push_back(std::move(*r));
      } else {
        ADD_FAILURE() << r.error().message();
      }
    }
  }
  return out;
}

std::vector<metrics::Metric> collectOnce(Collector& c) {
  return collectAll({&c})[0];
}

std::string daemonOf(const metrics::Metric& m) {
  return m.labels.at(0).value;
}

std::vector<std::string> namesOf(const std::vector<metrics::Metric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.desc->name());
  return out;
}

std::string histogramDump() {
  return test::readTestdata("osd/osd.0.perf_histogram_dump.json");
}
std::string perfDump() {
  return test::readTestdata("osd/osd.0.perf_dump.json");
}
// The OSD families (status aside) that osd.0's answers give, sorted by name.
std::vector<std::string> goldenFamilies() {
  return test::familiesOf(test::readTestdata(test::goldenPath(test::releases()[0], "osd.0")));
}
size_t goldenBluestoreFamilies() {
  size_t n = 0;
  for (const auto& f : goldenFamilies()) n += f.starts_with("ceph_osd_bluestore_");
  return n;
}

TEST(Collect, NoSocketsNoSamplesNoLog) {
  TempDir dir;
  LogCapture log;
  Collector c(dir.path(), kTimeout, 16, "node1");
  EXPECT_TRUE(collectOnce(c).empty());
  EXPECT_TRUE(log.lines().empty());
}

// A socket directory that cannot be read gives no samples and one log line naming it and the
// system's reason, once per change of that state.
TEST(Collect, UnreadableSocketDirectoryIsLoggedOncePerChange) {
  TempDir dir;
  LogCapture log;
  const std::string missing = dir / "missing";
  Collector c(missing, kTimeout, 16, "node1");
  EXPECT_TRUE(collectOnce(c).empty());
  EXPECT_TRUE(collectOnce(c).empty());
  std::ofstream(missing).put('x');  // now a file: another reason
  EXPECT_TRUE(collectOnce(c).empty());
  std::remove(missing.c_str());
  ::mkdir(missing.c_str(), 0700);
  EXPECT_TRUE(collectOnce(c).empty());
  EXPECT_TRUE(collectOnce(c).empty());
  const std::vector<std::string> want = {
      "cannot read socket directory \"" + missing + "\": no such file or directory",
      "cannot read socket directory \"" + missing + "\": not a directory",
      "socket directory \"" + missing + "\" can be read again",
  };
  EXPECT_EQ(log.lines(), want);
}

TEST(Collect, FailedDiscoveryIsLoggedOnce) {
  TempDir dir;
  FakeOsd osd(dir / "ceph-osd.0.asok");
  LogCapture log;
  Collector c(dir.path() + "/[", kTimeout, 16, "node1");
  EXPECT_TRUE(collectOnce(c).empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"OSD discovery failed: syntax error in pattern"});
  EXPECT_EQ(osd.connections(), 0);
}

TEST(Collect, AHealthyOsdYieldsEveryFamilyInOrder) {
  TempDir dir;
  FakeOsd osd(dir / "ceph-osd.0.asok");
  osd.serveOsd(histogramDump(), perfDump());
  LogCapture log;
  Collector c(dir.path(), kTimeout, 16, "node1");
  auto ms = collectOnce(c);

  // The status first, then every family of the real answers' exposition, each once.
  auto names = namesOf(ms);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "ceph_osd_perf_scrape_success");
  EXPECT_EQ(names[1], "ceph_osd_perf_scrape_duration_seconds");
  std::vector<std::string> rest(names.begin() + 2, names.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, goldenFamilies());
  ASSERT_GE(ms.size(), 2u);
  EXPECT_EQ(ms[0].type, metrics::MetricType::Gauge);
  EXPECT_EQ(ms[0].value, 1);
  EXPECT_GE(ms[1].value, 0);
  for (const auto& m : ms) {
    EXPECT_EQ(m.labels,
              (std::vector<metrics::LabelPair>{{"ceph_daemon", "osd.0"}, {"host", "node1"}}));
  }
  EXPECT_EQ(osd.requests(), (std::vector<std::string>{kHistogramRequest, kPerfRequest}));
  EXPECT_TRUE(log.lines().empty());
}

TEST(Collect, FailuresOfOneOsd) {
  const std::string onlyWrite = [] {
    // The real dump cut down to the write histogram.
    std::string d = histogramDump();
    auto set = d.find("\"op_w_latency_in_bytes_histogram\"");
    auto end = d.find("},\"op_rw_latency_in_bytes_histogram\"");
    if (set == std::string::npos || end == std::string::npos) return std::string("{}");
    return "{\"osd\":{" + d.substr(set, end + 1 - set) + "}}";
  }();
  const std::vector<std::string> success = {"ceph_osd_perf_scrape_success",
                                            "ceph_osd_perf_scrape_duration_seconds"};
  std::vector<std::string> withBluestore = success;
  withBluestore.insert(withBluestore.end(), goldenBluestoreFamilies(), "bluestore");
  std::vector<std::string> writeOnly = success;
  writeOnly.insert(writeOnly.end(), {"ceph_osd_op_w_latency_seconds", "ceph_osd_op_w_size_bytes"});
  writeOnly.insert(writeOnly.end(), goldenBluestoreFamilies(), "bluestore");
  std::vector<std::string> allHistograms = success;
  allHistograms.insert(
      allHistograms.end(),
      {"ceph_osd_op_w_latency_seconds", "ceph_osd_op_w_size_bytes", "ceph_osd_op_r_latency_seconds",
       "ceph_osd_op_r_size_bytes", "ceph_osd_op_rw_latency_seconds", "ceph_osd_op_rw_size_bytes"});

  struct Case {
    const char* what;
    std::function<void(FakeOsd&)> script;
    double success;
    std::vector<std::string> names;  // BlueStore families abbreviated to "bluestore"
    std::vector<std::string> requests;
    std::string logPrefix;  // empty: no log line
  };
  const Case cases[] = {
      {"refused connection",
       [](FakeOsd& o) { o.closeListener(); },
       0,
       success,
       {},
       "scrape osd.1 failed: dial: "},
      {"undecodable histogram dump",
       [](FakeOsd& o) { o.serveOsd("{\"osd\": {\"x\": {\"axes\": 1}}}", perfDump()); },
       0,
       success,
       {kHistogramRequest},
       "scrape osd.1 failed: parse: "},
      {"histogram dump closed unanswered",
       [](FakeOsd& o) { o.otherwise(Reply::close()); },
       0,
       success,
       {kHistogramRequest},
       "scrape osd.1 failed: read length: EOF"},
      {"failed perf dump",
       [](FakeOsd& o) {
         o.on(std::string(adminsock::histogramDumpCommand), Reply::body(histogramDump()));
         o.on(std::string(adminsock::perfDumpCommand), Reply::close());
       },
       1,
       allHistograms,
       {kHistogramRequest, kPerfRequest},
       "bluestore dump for osd.1 failed: read length: EOF"},
      {"no osd object",
       [](FakeOsd& o) { o.serveOsd("{\"mutex\": {}}", perfDump()); },
       1,
       withBluestore,
       {kHistogramRequest, kPerfRequest},
       ""},
      {"only the write histogram",
       [&](FakeOsd& o) { o.serveOsd(onlyWrite, perfDump()); },
       1,
       writeOnly,
       {kHistogramRequest, kPerfRequest},
       ""},
      {"no bluestore object",
       [](FakeOsd& o) { o.serveOsd(histogramDump(), "{\"osd\": {\"op_w\": 1}}"); },
       1,
       allHistograms,
       {kHistogramRequest, kPerfRequest},
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    TempDir dir;
    FakeOsd osd(dir / "ceph-osd.1.asok");
    tc.script(osd);
    LogCapture log;
    Collector c(dir.path(), kTimeout, 16, "node1");
    auto ms = collectOnce(c);
    ASSERT_GE(ms.size(), 2u);
    EXPECT_EQ(ms[0].value, tc.success);
    EXPECT_GE(ms[1].value, 0);
    auto names = namesOf(ms);
    for (auto& n : names)
      if (n.starts_with("ceph_osd_bluestore_")) n = "bluestore";
    EXPECT_EQ(names, tc.names);
    EXPECT_EQ(osd.requests(), tc.requests);
    auto lines = log.lines();
    if (tc.logPrefix.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(tc.logPrefix)) << lines[0];
    }
  }
}

TEST(Collect, DurationCoversTheHistogramDump) {
  TempDir dir;
  FakeOsd osd(dir / "ceph-osd.0.asok");
  osd.on(std::string(adminsock::histogramDumpCommand), Reply::body(histogramDump()).after(150ms));
  osd.on(std::string(adminsock::perfDumpCommand), Reply::body(perfDump()));
  Collector c(dir.path(), kTimeout, 16, "node1");
  auto ms = collectOnce(c);
  ASSERT_GE(ms.size(), 2u);
  EXPECT_EQ(ms[1].desc->name(), "ceph_osd_perf_scrape_duration_seconds");
  EXPECT_GE(ms[1].value, 0.15);
}

// OSDs answering both dumps after a delay, counted on one set of connection statistics. The
// peers see a connection as closed only once their own thread gets to it, so the statistics can
// count one connection too many when the next one opens at once: they show that scrapes ran at
// the same time, but not that they did not.
struct SlowHost {
  TempDir dir;
  std::shared_ptr<test::ConnectionStats> stats = std::make_shared<test::ConnectionStats>();
  std::vector<std::unique_ptr<FakeOsd>> osds;

  SlowHost(std::vector<std::string> ids, std::chrono::milliseconds delay) {
    for (const auto& id : ids) {
      auto o = std::make_unique<FakeOsd>(dir / ("ceph-osd." + id + ".asok"), stats);
      o->on(std::string(adminsock::histogramDumpCommand), Reply::body("{}").after(delay));
      o->on(std::string(adminsock::perfDumpCommand),
            Reply::body(R"({"bluestore": {"deferred_write_ops": 1}})").after(delay));
      osds.push_back(std::move(o));
    }
  }
};

TEST(Collect, ParallelOneScrapesStrictlyInListOrder) {
  for (int64_t parallel : {1, 0, -3}) {  // below 1 is taken as 1
    SlowHost host({"2", "10", "3"}, 20ms);
    Collector c(host.dir.path(), kTimeout, parallel, "node1");
    auto ms = collectOnce(c);
    EXPECT_EQ(host.stats->total(), 6);
    // Each OSD's status and BlueStore samples come before the next OSD's status: had the
    // histogram dumps overlapped, the status samples would come first. IDs in byte order.
    std::vector<std::string> daemons;
    for (const auto& m : ms) daemons.push_back(daemonOf(m));
    EXPECT_EQ(daemons, (std::vector<std::string>{"osd.10", "osd.10", "osd.10", "osd.2", "osd.2",
                                                 "osd.2", "osd.3", "osd.3", "osd.3"}))
        << "parallel " << parallel;
  }
}

TEST(Collect, ScrapesRunAtOnceUpToTheLimitOfEachCall) {
  {
    SlowHost host({"0", "1", "2"}, 300ms);
    Collector c(host.dir.path(), kTimeout, 16, "node1");
    EXPECT_EQ(collectOnce(c).size(), 9u);
    EXPECT_GE(host.stats->maxActive(), 3);
  }
  {
    // Two overlapping gathers each have their own slots: four scrapes at once, not two.
    SlowHost host({"0", "1", "2"}, 300ms);
    Collector c(host.dir.path(), kTimeout, 2, "node1");
    auto both = collectAll({&c, &c});
    EXPECT_EQ(both[0].size(), 9u);
    EXPECT_EQ(both[1].size(), 9u);
    EXPECT_GE(host.stats->maxActive(), 4);
  }
}

TEST(Collect, LabelsKeepTheIdAsWritten) {
  TempDir dir;
  FakeOsd osd(dir / "ceph-osd.007.asok");
  osd.serveOsd(histogramDump(), perfDump());
  Collector c(dir.path(), kTimeout, 16, "node1");
  auto ms = collectOnce(c);
  ASSERT_EQ(ms.size(), goldenFamilies().size() + 2);
  for (const auto& m : ms) EXPECT_EQ(daemonOf(m), "osd.007");
}

TEST(Collect, RepeatedIdsGiveRepeatedSeriesThatFailTheGather) {
  TempDir dir;
  FakeOsd a(dir / "ceph-osd.4.asok");
  FakeOsd b(dir / "ceph-osd.x.ceph-osd.4.asok");
  a.serveOsd("{}", "{}");
  b.serveOsd("{}", "{}");
  Collector c(dir.path(), kTimeout, 16, "node1");
  auto ms = collectOnce(c);
  ASSERT_EQ(ms.size(), 4u);
  for (const auto& m : ms) EXPECT_EQ(daemonOf(m), "osd.4");
  EXPECT_EQ(a.connections(), 2);
  EXPECT_EQ(b.connections(), 2);

  std::vector<Result<metrics::Metric>> gathered(ms.begin(), ms.end());
  EXPECT_FALSE(metrics::buildFamilies(std::move(gathered)).errors.empty());
}

}  // namespace
}  // namespace kelvo::collector

namespace kelvo::collector {
namespace {

// Through the registry: a silent OSD and a healthy one. A request with a deadline gets its
// answer by then, the silent OSD reported failed with a deadline line; a request without one,
// sharing the gather, waits for the exchange's own time-out. A gather left by every request
// closes its exchanges at once.
TEST(Collect, DeadlinesAndLeftGathers) {
  TempDir dir;
  FakeOsd healthy(dir / "ceph-osd.0.asok");
  healthy.serveOsd(histogramDump(), perfDump());
  FakeOsd silent(dir / "ceph-osd.1.asok");
  silent.otherwise(Reply::hold());
  LogCapture log;
  metrics::Registry r;
  ASSERT_TRUE(r.registerCollector(newCollector(dir.path(), std::chrono::seconds(3), 16, "node1")));

  const auto success = [](const metrics::GatherResult& g) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& f : g.families) {
      if (f.name != "ceph_osd_perf_scrape_success") continue;
      for (const auto& m : f.metrics) out.emplace_back(m.labels.at(0).value, m.value);
    }
    return out;
  };
  {
    asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    auto early =
        asio::co_spawn(io, r.gather(start + std::chrono::milliseconds(700)), asio::use_future);
    auto late = asio::co_spawn(io, r.gather(), asio::use_future);
    std::thread t([&] { io.run(); });
    const auto first = early.get();
    const auto firstAt = std::chrono::steady_clock::now() - start;
    const auto second = late.get();
    t.join();
    EXPECT_LT(firstAt, std::chrono::milliseconds(2500));
    const std::vector<std::pair<std::string, double>> want{{"osd.0", 1}, {"osd.1", 0}};
    EXPECT_TRUE(first->errors.empty());
    EXPECT_EQ(success(*first), want);
    EXPECT_EQ(success(*second), want);
    EXPECT_EQ(healthy.connections(), 2);  // one gather: one histogram and one perf dump
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "scrape osd.1 failed: deadline exceeded: no answer within the scrape's time budget");
    EXPECT_EQ(lines[1],
              "scrape osd.1 failed: read length: read unix ->" + silent.path() + ": i/o timeout");
  }
  {
    // Left by its only request, the gather closes the silent OSD's connection at once.
    asio::io_context io;
    asio::cancellation_signal leave;
    asio::co_spawn(io, r.gather(), asio::bind_cancellation_slot(leave.slot(), asio::detached));
    while (silent.stats().active() == 0) io.run_for(std::chrono::milliseconds(10));
    leave.emit(asio::cancellation_type::terminal);
    const auto left = std::chrono::steady_clock::now();
    while (silent.stats().active() != 0 && std::chrono::steady_clock::now() - left < 2500ms) {
      io.run_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(silent.stats().active(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - left, 2s);  // before the exchange's 3s
    EXPECT_EQ(log.lines().size(), 2u);  // nothing logged for a gather nobody waits for
  }
}

}  // namespace
}  // namespace kelvo::collector
