// The built-in collectors: this process as the operating system sees it (the process families,
// read from /proc at every gather) and this program's own runtime (threads, allocator, build).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/registry.h"

namespace kelvo::metrics {

// The process families. `procDir` is the root of the proc file system; the collector reads
// <procDir>/self/{stat,limits,net/netstat,fd/} and the "btime" line of <procDir>/stat.
std::shared_ptr<Collector> newProcessCollector(std::string procDir = "/proc");

// The "cpp_" families: threads, allocator figures and the toolchain's versions.
std::shared_ptr<Collector> newRuntimeCollector();

// Parsers of the proc files the collectors read; pure, public for tests.

// The fields of a process's "stat" file that the process families need.
struct ProcStat {
  uint64_t utimeTicks = 0;
  uint64_t stimeTicks = 0;
  uint64_t startTimeTicks = 0;
  uint64_t virtualBytes = 0;
  int64_t residentPages = 0;
};
std::optional<ProcStat> parseProcStat(std::string_view content);

// "btime" of the system's "stat" file: boot time in seconds since the epoch.
std::optional<uint64_t> parseBootTime(std::string_view content);

// The soft limit of the row named `name` ("Max open files") of a "limits" file; "unlimited" is
// 2^64-1.
std::optional<double> parseSoftLimit(std::string_view content, std::string_view name);

// "InOctets" and "OutOctets" of the "IpExt" section of a "net/netstat" file, 0 when absent.
struct NetOctets {
  uint64_t received = 0;
  uint64_t transmitted = 0;
};
NetOctets parseNetstat(std::string_view content);

// "Threads" of a "status" file.
std::optional<uint64_t> parseStatusThreads(std::string_view content);

}  // namespace kelvo::metrics
