// The program's fixed identity.
#pragma once

#include <string_view>

namespace kelvo::app {

inline constexpr std::string_view programName = "kelvo-ceph-exporter";
inline constexpr std::string_view programVersion = "1.1.0";

}  // namespace kelvo::app
