/*
 * Tests the process metrics collector, the /proc parsers it relies on, and the runtime collector.
 * The parser tests give literal file text straight to each parser. The collector tests build a
 * temporary directory laid out like /proc, point newProcessCollector at it, and run one collect()
 * to completion. The samples then go through buildFamilies, which applies the same checking and
 * sorting as a gather. Expected values come from the fixture text combined with this host's clock
 * tick and page size. One test also collects the running test process itself to check that every
 * family appears.
 */
#include "metrics/process_collector.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "metrics/proc_files.h"
#include "metrics/runtime_collector.h"
#include "support/coroutine.h"
#include "support/files.h"

namespace kelvo::metrics {
namespace {

namespace fs = std::filesystem;

// One collect() of `c`, checked and sorted like a gather.
GatherResult collectOnce(Collector& c) {
  // The sink holds every sample the collector emits; runToEnd drives the collect coroutine to
  // completion before the samples are taken out.
  MetricSink sink;
  test::runToEnd(c.collect(sink));
  // A refused sample does not throw: it ends up in the result's errors, which each collector test
  // checks is empty.
  return buildFamilies(sink.take());
}

// Family name -> value of its single sample.
std::map<std::string, double> values(const GatherResult& r) {
  std::map<std::string, double> out;
  for (const auto& f : r.families) {
    // Only the first sample of each family enters the map, so this size check is what catches a
    // family that emitted more than one.
    EXPECT_EQ(f.metrics.size(), 1u) << f.name;
    out[f.name] = f.metrics.at(0).value;
  }
  return out;
}

// This is what a soft limit of "unlimited" parses to, and so what process_virtual_memory_max_bytes
// reports for an unlimited address space: the largest 64-bit unsigned value as a double.
constexpr double kUnlimited = 18446744073709551615.0;

// The fields after the command name: state, then fields 4..24 of proc(5); utime 150, stime 50,
// starttime 4200, vsize 123456789, rss 2000.
constexpr const char* kStatTail =
    " S 1 1 1 0 -1 4194560 500 0 0 0 150 50 0 0 20 0 3 0 4200 123456789 2000 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";

TEST(ProcParsers, Stat) {
  struct Case {
    std::string content;
    std::optional<ProcStat> want;
  };
  // The braces follow ProcStat's field order: user ticks, system ticks, start ticks, virtual
  // bytes, resident pages.
  const ProcStat fields{150, 50, 4200, 123456789, 2000};
  // In the second case the first closing parenthesis lies inside the command name, so only the
  // last one can end the name. Splitting at the first would shift every later field. The third
  // case stops before utime, and the last has "abc" where utime (field 14) belongs; both must give
  // nullopt rather than a partly filled struct.
  const Case cases[] = {
      {std::string("1234 (kelvo-ceph-expo)") + kStatTail, fields},
      // The command name may hold blanks and parentheses.
      {std::string("1234 (a) b (c d)") + kStatTail, fields},
      {"1234 (x) S 1 2 3", std::nullopt},
      {"no parenthesis at all", std::nullopt},
      {"", std::nullopt},
      {std::string("1234 (x) S 1 1 1 0 -1 4194560 500 0 0 0 abc 50 0 0 20 0 3 0 4200 1 2"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseProcStat(c.content);
    // ASSERT ends the test on a presence mismatch, so the field checks below never dereference an
    // empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.content;
    if (!got) continue;
    EXPECT_EQ(got->utimeTicks, c.want->utimeTicks);
    EXPECT_EQ(got->stimeTicks, c.want->stimeTicks);
    EXPECT_EQ(got->startTimeTicks, c.want->startTimeTicks);
    EXPECT_EQ(got->virtualBytes, c.want->virtualBytes);
    EXPECT_EQ(got->residentPages, c.want->residentPages);
  }
}

TEST(ProcParsers, BootTimeLimitsNetstatThreads) {
  EXPECT_EQ(parseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000u);
  // The key must match as a whole word, so "btimes" is not read as btime.
  EXPECT_EQ(parseBootTime("cpu  1 2 3\nbtimes 5\n"), std::nullopt);
  EXPECT_EQ(parseBootTime("btime x\n"), std::nullopt);

  const std::string limits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max open files            1024                 524288               files     \n"
      "Max address space         unlimited            unlimited            bytes     \n"
      "Max locked memory         8388608              8388608              bytes     \n";
  // The soft column is the first value after the limit's name; "unlimited" becomes kUnlimited
  // rather than failing.
  EXPECT_EQ(parseSoftLimit(limits, "Max open files"), 1024.0);
  EXPECT_EQ(parseSoftLimit(limits, "Max address space"), kUnlimited);
  // The name must match a whole row name: "Max open" is a prefix of "Max open files" yet finds
  // nothing. A soft value that is neither a number nor "unlimited", and empty text, also give
  // nullopt.
  EXPECT_EQ(parseSoftLimit(limits, "Max open"), std::nullopt);
  EXPECT_EQ(parseSoftLimit("Max open files            lots\n", "Max open files"), std::nullopt);
  EXPECT_EQ(parseSoftLimit("", "Max open files"), std::nullopt);

  // Octets are found by column name in the IpExt header line and read from the value line that
  // follows; here InOctets is the third column, 123456789012.
  const std::string netstat =
      "TcpExt: SyncookiesSent InOctets\n"
      "TcpExt: 1 999\n"
      "IpExt: InNoRoutes InTruncatedPkts InOctets OutOctets InNoECTPkts\n"
      "IpExt: 0 0 123456789012 98765 4\n";
  struct NetCase {
    std::string content;
    uint64_t in, out;
  };
  // A missing IpExt section, a header with no value line, and empty text all give zeros rather
  // than an error. A header that lacks InOctets gives 0 for received but still reads OutOctets,
  // 77.
  const NetCase netCases[] = {
      {netstat, 123456789012u, 98765u},
      {"TcpExt: A\nTcpExt: 1\n", 0, 0},
      {"IpExt: InNoRoutes OutOctets\nIpExt: 0 77\n", 0, 77},
      {"IpExt: InOctets OutOctets\n", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : netCases) {
    NetOctets got = parseNetstat(c.content);
    EXPECT_EQ(got.received, c.in) << c.content;
    EXPECT_EQ(got.transmitted, c.out) << c.content;
  }

  // The thread count is the number after the "Threads:" key; text without that line gives nullopt.
  EXPECT_EQ(parseStatusThreads("Name:\tx\nThreads:\t7\nSigQ:\t0/1\n"), 7u);
  EXPECT_EQ(parseStatusThreads("Name:\tx\n"), std::nullopt);
}

// A stand-in for /proc.
class ProcDir {
 public:
  // Only self/net is made up front so that self/net/netstat can be written; a test that needs
  // self/fd creates it before writing into it.
  ProcDir() { fs::create_directories(dir_ / "self/net"); }
  void write(const std::string& rel, const std::string& content) const {
    test::writeFile(dir_ / rel, content);
  }
  std::string path() const { return dir_.path(); }

 private:
  test::TempDir dir_;
};

TEST(ProcessCollector, ValuesFromProcFiles) {
  ProcDir proc;
  proc.write("self/stat", std::string("42 (kelvo)") + kStatTail);
  proc.write("stat", "cpu 1 2 3\nbtime 1700000000\n");
  proc.write("self/limits",
             "Limit                     Soft Limit           Hard Limit           Units\n"
             "Max open files            4096                 4096                 files\n"
             "Max address space         unlimited            unlimited            bytes\n");
  proc.write("self/net/netstat", "IpExt: InOctets OutOctets\nIpExt: 1000 2000\n");
  // Four empty entries go under self/fd, and the collector reports 4 open fds, so it counts
  // entries and ignores their content.
  fs::create_directories(proc.path() + "/self/fd");
  for (const char* fd : {"0", "1", "2", "7"}) proc.write(std::string("self/fd/") + fd, "");

  auto c = newProcessCollector(proc.path());
  GatherResult r = collectOnce(*c);
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message();
  // The expected values use the same conversions the collector must apply. With a tick of 100, cpu
  // is (150+50)/100 = 2 seconds and the start time is 1700000000 + 4200/100 = 1700000042. Resident
  // memory is 2000 pages times the page size.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // All nine families appear, with the map giving them in name order; the open and max fds and
  // both network values are copied from the fixture unchanged.
  EXPECT_EQ(values(r), (std::map<std::string, double>{
                           {"process_cpu_seconds_total", 200 / tick},
                           {"process_max_fds", 4096},
                           {"process_network_receive_bytes_total", 1000},
                           {"process_network_transmit_bytes_total", 2000},
                           {"process_open_fds", 4},
                           {"process_resident_memory_bytes", 2000 * page},
                           {"process_start_time_seconds", 1700000000 + 4200 / tick},
                           {"process_virtual_memory_bytes", 123456789},
                           {"process_virtual_memory_max_bytes", kUnlimited},
                       }));
  // Type and help are paired so that one comparison checks both for each family looked at.
  std::map<std::string, std::pair<MetricType, std::string>> kinds;
  for (const auto& f : r.families) kinds[f.name] = {f.type, f.help};
  EXPECT_EQ(kinds["process_cpu_seconds_total"],
            std::make_pair(MetricType::Counter,
                           std::string("Total user and system CPU time spent in seconds.")));
  EXPECT_EQ(kinds["process_network_transmit_bytes_total"],
            std::make_pair(MetricType::Counter,
                           std::string("Number of bytes sent by the process over the network.")));
  EXPECT_EQ(kinds["process_start_time_seconds"],
            std::make_pair(MetricType::Gauge,
                           std::string("Start time of the process since unix epoch in seconds.")));
}

TEST(ProcessCollector, LeavesOutWhatCannotBeRead) {
  ProcDir proc;
  // Only the process's stat, and a netstat without the IpExt section: no boot time, no limits,
  // no fd directory.
  proc.write("self/stat", std::string("42 (kelvo)") + kStatTail);
  // This netstat has only a TcpExt section, so both network families are still written, with 0.
  proc.write("self/net/netstat", "TcpExt: A\nTcpExt: 1\n");
  auto c = newProcessCollector(proc.path());
  GatherResult r = collectOnce(*c);
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message();
  std::vector<std::string> names;
  for (const auto& [name, v] : values(r)) names.push_back(name);
  // A family whose source file is absent is left out silently: start time needs btime, max fds and
  // max virtual memory need limits, and open fds needs self/fd.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "process_cpu_seconds_total", "process_network_receive_bytes_total",
                       "process_network_transmit_bytes_total", "process_resident_memory_bytes",
                       "process_virtual_memory_bytes"}));
  EXPECT_EQ(values(r)["process_network_receive_bytes_total"], 0);

  // A root directory that does not exist yields no families and still no errors.
  auto none = newProcessCollector(proc.path() + "/missing");
  GatherResult empty = collectOnce(*none);
  EXPECT_TRUE(empty.errors.empty());
  EXPECT_TRUE(empty.families.empty());
}

TEST(ProcessCollector, ThisProcess) {
  // With no root given, the collector reads the files of the running test process, which the
  // checks below depend on.
  auto c = newProcessCollector();
  GatherResult r = collectOnce(*c);
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message();
  auto v = values(r);
  for (const char* name :
       {"process_cpu_seconds_total", "process_virtual_memory_bytes",
        "process_resident_memory_bytes", "process_start_time_seconds", "process_open_fds",
        "process_max_fds", "process_virtual_memory_max_bytes"}) {
    EXPECT_TRUE(v.contains(name)) << name;
  }
  // The test process holds stdin, stdout and stderr, hence at least 3.
  EXPECT_GE(v["process_open_fds"], 3);
  EXPECT_GT(v["process_resident_memory_bytes"], 0);
  // 1e9 seconds after the epoch is a loose lower bound that a real start time passes.
  EXPECT_GT(v["process_start_time_seconds"], 1e9);
}

TEST(RuntimeCollector, Families) {
  auto c = newRuntimeCollector();
  std::vector<const Desc*> descs;
  c->describe(descs);
  GatherResult r = collectOnce(*c);
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message();
  // Each descriptor from describe() must yield exactly one family in collect(), so adding a family
  // means changing both.
  ASSERT_EQ(r.families.size(), descs.size());
  for (const auto& f : r.families) {
    EXPECT_TRUE(f.name.starts_with("cpp_")) << f.name;
    EXPECT_EQ(f.type, MetricType::Gauge) << f.name;
    ASSERT_EQ(f.metrics.size(), 1u);
    // cpp_info is the only family allowed a label, and its value is always 1.
    bool info = f.name == "cpp_info";
    EXPECT_EQ(f.metrics[0].labels.size(), info ? 1u : 0u) << f.name;
    if (info) {
      EXPECT_EQ(f.metrics[0].value, 1);
      EXPECT_EQ(f.metrics[0].labels[0].name, "version");
      // The version label must name both Boost and glibc with their major versions.
      EXPECT_NE(f.metrics[0].labels[0].value.find("Boost 1."), std::string::npos);
      EXPECT_NE(f.metrics[0].labels[0].value.find("glibc 2."), std::string::npos);
    }
    if (f.name == "cpp_threads") {
      EXPECT_GE(f.metrics[0].value, 1);
    }
  }
}

}  // namespace
}  // namespace kelvo::metrics
