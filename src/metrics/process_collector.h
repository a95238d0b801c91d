// The process families: this process as the operating system sees it, read from /proc at every
// gather.
#pragma once

#include <memory>
#include <string>

#include "metrics/registry.h"

namespace kelvo::metrics {

// `procDir` is the root of the proc file system; the collector reads
// <procDir>/self/{stat,limits,net/netstat,fd/} and the "btime" line of <procDir>/stat.
std::shared_ptr<Collector> newProcessCollector(std::string procDir = "/proc");

}  // namespace kelvo::metrics
