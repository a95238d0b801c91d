// The runtime families: this program's own runtime (threads, allocator, build).
#pragma once

#include <memory>

#include "metrics/registry.h"

namespace kelvo::metrics {

// The "cpp_" families: threads, allocator figures and the toolchain's versions.
std::shared_ptr<Collector> newRuntimeCollector();

}  // namespace kelvo::metrics
