// The files of the proc file system that the process and runtime families come from: reading
// them (their sizes are not known in advance) and parsing them (pure, public for tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::metrics {

// The whole content, or nullopt when the file cannot be opened or read.
std::optional<std::string> readProcFile(const std::string& path);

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
