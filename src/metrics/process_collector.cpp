// The process families, read from the proc file system at every gather.
#include "metrics/process_collector.h"

#include <dirent.h>
#include <unistd.h>

#include <vector>

#include "metrics/proc_files.h"

namespace kelvo::metrics {
namespace {

// Counts the directory's entries other than "." and ".."; nullopt when it cannot be opened.
std::optional<size_t> countOpenFds(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  size_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

// Clock ticks per second for converting the tick fields of stat; 100 when sysconf does not report
// a positive value.
double ticksPerSecond() {
  long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? static_cast<double>(t) : 100.0;
}

class ProcessCollector final : public Collector {
 public:
  explicit ProcessCollector(std::string procDir) : dir_(std::move(procDir)) {}

  // Lists the nine descriptors that collect sends on; Registry::registerCollector checks these
  // names against those of other collectors.
  void describe(std::vector<const Desc*>& out) const override {
    for (const Desc* d : {&cpu_, &virtualMemory_, &residentMemory_, &startTime_, &openFds_,
                          &maxFds_, &virtualMemoryMax_, &received_, &transmitted_}) {
      out.push_back(d);
    }
  }

  boost::asio::awaitable<void> collect(MetricSink& sink) override {
    // Sends only when newConstMetric yields a metric; otherwise the value is dropped here.
    auto send = [&](const Desc& d, MetricType t, double v) {
      if (auto m = newConstMetric(d, t, v, {})) sink.send(std::move(*m));
    };
    // Each source is read on its own: a missing or unparsable file skips only the families taken
    // from it.
    if (auto text = readProcFile(dir_ + "/self/stat")) {
      if (auto st = parseProcStat(*text)) {
        double tps = ticksPerSecond();
        // User plus system ticks over ticks per second: 250 + 50 ticks at 100 per second give 3.0
        // seconds.
        send(cpu_, MetricType::Counter, static_cast<double>(st->utimeTicks + st->stimeTicks) / tps);
        send(virtualMemory_, MetricType::Gauge, static_cast<double>(st->virtualBytes));
        // Resident pages times the page size: 1000 pages of 4096 bytes give 4096000 bytes.
        send(residentMemory_, MetricType::Gauge,
             static_cast<double>(st->residentPages) * static_cast<double>(::sysconf(_SC_PAGESIZE)));
        auto system = readProcFile(dir_ + "/stat");
        // Needs boot time from the system stat file plus the start offset: btime 1000 and 500
        // ticks at 100 per second give 1005.
        if (auto btime = system ? parseBootTime(*system) : std::nullopt) {
          send(startTime_, MetricType::Gauge,
               static_cast<double>(*btime) + static_cast<double>(st->startTimeTicks) / tps);
        }
      }
    }
    if (auto n = countOpenFds(dir_ + "/self/fd")) {
      send(openFds_, MetricType::Gauge, static_cast<double>(*n));
    }
    if (auto text = readProcFile(dir_ + "/self/limits")) {
      if (auto v = parseSoftLimit(*text, "Max open files")) send(maxFds_, MetricType::Gauge, *v);
      if (auto v = parseSoftLimit(*text, "Max address space")) {
        send(virtualMemoryMax_, MetricType::Gauge, *v);
      }
    }
    // Both counters are sent whenever the file is readable, as 0 when the IpExt section lacks
    // them.
    if (auto text = readProcFile(dir_ + "/self/net/netstat")) {
      NetOctets o = parseNetstat(*text);
      send(received_, MetricType::Counter, static_cast<double>(o.received));
      send(transmitted_, MetricType::Counter, static_cast<double>(o.transmitted));
    }
    // co_return makes this a coroutine although it never suspends; every read above blocks the
    // calling thread.
    co_return;
  }

 private:
  std::string dir_;
  Desc cpu_{"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {}};
  Desc virtualMemory_{"process_virtual_memory_bytes", "Virtual memory size in bytes.", {}};
  Desc residentMemory_{"process_resident_memory_bytes", "Resident memory size in bytes.", {}};
  Desc startTime_{
      "process_start_time_seconds", "Start time of the process since unix epoch in seconds.", {}};
  Desc openFds_{"process_open_fds", "Number of open file descriptors.", {}};
  Desc maxFds_{"process_max_fds", "Maximum number of open file descriptors.", {}};
  Desc virtualMemoryMax_{"process_virtual_memory_max_bytes",
                         "Maximum amount of virtual memory available in bytes.",
                         {}};
  Desc received_{"process_network_receive_bytes_total",
                 "Number of bytes received by the process over the network.",
                 {}};
  Desc transmitted_{"process_network_transmit_bytes_total",
                    "Number of bytes sent by the process over the network.",
                    {}};
};

}  // namespace

std::shared_ptr<Collector> newProcessCollector(std::string procDir) {
  return std::make_shared<ProcessCollector>(std::move(procDir));
}

}  // namespace kelvo::metrics
