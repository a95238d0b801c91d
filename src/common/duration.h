// Durations as signed 64-bit nanosecond counts, read and written in the usual text form
// ("300ms", "1m30s", "-1.5s").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kelvo {

// Reads an optional sign and one or more pieces of a decimal number with an optional fraction
// and a unit: ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h. "0" alone needs no unit. Fractions
// below a nanosecond are truncated. Errors: `time: invalid duration "..."`, `time: missing unit
// in duration "..."`, `time: unknown unit "..." in duration "..."`; a total beyond the int64
// range is an invalid duration.
Result<int64_t> parseDuration(std::string_view s);

// The shortest exact form: "0s", "850ns", "12.5µs", "1.234567ms", "2s", "1m0s", "1h2m3.5s",
// "-1.5s". Nothing is rounded; trailing zeros of the fraction are dropped.
std::string formatDuration(int64_t ns);

}  // namespace kelvo
