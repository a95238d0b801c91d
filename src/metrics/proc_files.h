// Reading files of the proc file system, whose sizes the file system does not know in advance.
#pragma once

#include <optional>
#include <string>

namespace kelvo::metrics {

// The whole content, or nullopt when the file cannot be opened or read.
std::optional<std::string> readProcFile(const std::string& path);

}  // namespace kelvo::metrics
