// Strict decoding of the admin socket answers. Pure functions over a byte range: no I/O.
//
// The body must be exactly one well-formed JSON value (white space around it allowed). Unknown
// keys are skipped but must be well-formed; record keys match exactly, else ignoring ASCII case;
// null leaves a field empty; a value of the wrong type, or a number that does not fit an integer
// field, fails the whole answer. Numbers that are skipped or kept raw may be of any size.
// Error texts are the JSON reader's (the caller adds "parse: ").
#pragma once

#include <string_view>

#include "adminsock/records.h"
#include "common/error.h"

namespace kelvo::adminsock {

// Answer of "perf histogram dump" -> its "osd" section (empty when missing or null).
Result<HistogramSet> decodeHistogramDump(std::string_view body);

// Answer of "perf dump" -> its "bluestore" section, values kept raw (empty when missing or null).
Result<BluestoreSection> decodePerfDump(std::string_view body);

// A raw BlueStore value read as a plain counter: a JSON number within the range of a double,
// or null (0).
Result<double> decodeCounterValue(std::string_view raw);

// A raw BlueStore value read as a latency object ({"avgcount": u64, "sum": double, ...}) or null.
Result<CephLatency> decodeLatencyValue(std::string_view raw);

}  // namespace kelvo::adminsock
