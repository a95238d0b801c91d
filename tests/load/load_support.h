// Helpers of the load tests: the exporter's resources as /proc shows them, and strict readers of
// both exposition formats that reduce an answer to the OSDs each family speaks of. The simulator
// as a child process is test::Simulator (support/simulator.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "support/fake_osd.h"
#include "support/simulator.h"

namespace kelvo::test {

// What /proc/<pid>/status says of a process's memory, in KiB; 0 when unreadable.
struct Memory {
  int64_t rssKiB = 0;
  int64_t peakKiB = 0;  // VmHWM, the high-water mark of the resident set
};
Memory memoryOf(pid_t pid);

// The number of open descriptors of a process (entries of /proc/<pid>/fd), -1 when unreadable.
int descriptorsOf(pid_t pid);

// Raises this process's soft limit of open files to at least `want` (up to the hard limit);
// children inherit it. Returns the soft limit in force afterwards.
uint64_t raiseDescriptorLimit(uint64_t want);

// One family of an answer, as far as the load tests look at it.
struct Family {
  std::string type;  // "counter", "gauge", "histogram", ...
  // Per series (label set without "le"): the gauge, counter or untyped value, or the sample
  // count of a histogram.
  std::map<std::map<std::string, std::string>, double> series;
};
using Families = std::map<std::string, Family>;

// The text exposition format, version 0.0.4, read strictly: every line is a comment, a HELP or
// TYPE line or a well-formed sample; a family is not split; histogram buckets ascend to +Inf,
// are cumulative, and the +Inf bucket equals the count.
Result<Families> parseText(std::string_view body);

// Length-delimited io.prometheus.client.MetricFamily messages, checked alike.
Result<Families> parseDelimited(std::string_view body);

// The 31 families every answering OSD has a series in.
const std::vector<std::string>& osdFamilies();

// The problems of an answer against the expectation: every family of osdFamilies() holds the
// OSDs of `healthy`, "ceph_osd_perf_scrape_success" is 1 for them and 0 for those of `failing`,
// which appear in no family but the two status ones, and no other OSD appears. Daemon label
// values, e.g. "osd.7".
std::vector<std::string> osdProblems(const Families& got, const std::set<std::string>& healthy,
                                     const std::set<std::string>& failing);

}  // namespace kelvo::test
