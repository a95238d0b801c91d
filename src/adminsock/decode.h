// Strict decoding of the admin socket answers. Pure functions over a byte range: no I/O.
//
// The body must be exactly one well-formed JSON value (white space around it allowed). Unknown
// keys are skipped but must be well-formed; record keys match exactly, else ignoring ASCII case;
// null leaves a field empty; a value of the wrong type, or a number that does not fit an integer
// field, fails the whole answer. Numbers that are skipped or kept raw may be of any size.
// Error texts are the JSON reader's (the caller adds "parse: ").
//
// Sizes are bounded far above anything Ceph builds, so that a decoded answer takes a small
// multiple of its bytes whatever its shape (1 GiB of rows of one count each could otherwise come
// from 64 MiB of "[0],"). A real OSD's perf histogram has 2 axes of 32 buckets and 32 rows of 32
// counts; an OSD has about five histograms and under a hundred BlueStore counters. An answer
// beyond a limit is refused as a whole, with an error naming the limit.
//
// Decoding is linear in the answer's bytes. With a deadline, the clock is read every few
// thousand decoded items, and an answer still being decoded when it passes fails with
// "i/o timeout".
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "adminsock/records.h"
#include "common/error.h"

namespace kelvo::adminsock {

inline constexpr size_t maxHistograms = 1024;          // in the "osd" section
inline constexpr size_t maxHistogramAxes = 8;          // per histogram
inline constexpr size_t maxHistogramBuckets = 1024;    // "ranges" per axis
inline constexpr size_t maxHistogramRows = 1024;       // rows of "values"
inline constexpr size_t maxHistogramColumns = 1024;    // counts per row
inline constexpr size_t maxBluestoreCounters = 65536;  // in the "bluestore" section

using DecodeDeadline = std::chrono::steady_clock::time_point;
inline constexpr DecodeDeadline noDeadline = DecodeDeadline::max();

// Answer of "perf histogram dump" -> its "osd" section (empty when missing or null).
Result<HistogramSet> decodeHistogramDump(std::string_view body,
                                         DecodeDeadline deadline = noDeadline);

// Answer of "perf dump" -> its "bluestore" section, values kept raw (empty when missing or null).
Result<BluestoreSection> decodePerfDump(std::string_view body,
                                        DecodeDeadline deadline = noDeadline);

// A raw BlueStore value read as a plain counter: a JSON number within the range of a double,
// or null (0).
Result<double> decodeCounterValue(std::string_view raw);

// A raw BlueStore value read as a latency object ({"avgcount": u64, "sum": double, ...}) or null.
Result<CephLatency> decodeLatencyValue(std::string_view raw);

}  // namespace kelvo::adminsock
