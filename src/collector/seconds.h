// Elapsed time as exported: seconds as a double.
#pragma once

#include <cstdint>

namespace kelvo::collector {

// Whole seconds plus the remaining nanoseconds, each converted on its own, so that the fraction
// keeps its nanosecond digits however long the duration.
inline double nanosToSeconds(int64_t ns) {
  constexpr int64_t perSecond = 1'000'000'000;
  return static_cast<double>(ns / perSecond) + static_cast<double>(ns % perSecond) / 1e9;
}

}  // namespace kelvo::collector
