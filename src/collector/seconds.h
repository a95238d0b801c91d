// Elapsed time as exported: seconds as a double.
#pragma once

#include <cstdint>

namespace kelvo::collector {

// Whole seconds plus the remaining nanoseconds, each converted on its own. This can differ in the
// last bit from one division (8964118880 ns gives 8.964118880000001, not 8.96411888); the
// exported value is defined as this sum.
inline double nanosToSeconds(int64_t ns) {
  constexpr int64_t perSecond = 1'000'000'000;
  return static_cast<double>(ns / perSecond) + static_cast<double>(ns % perSecond) / 1e9;
}

}  // namespace kelvo::collector
