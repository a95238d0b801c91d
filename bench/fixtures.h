// Real OSD answers, and the samples a scrape of many OSDs makes from them, for the benchmarks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "adminsock/records.h"
#include "common/error.h"
#include "metrics/metric.h"
#include "metrics/registry.h"

namespace kelvo::bench {

// The bytes of testdata/osd/<name>; empty when the file cannot be read.
std::string fixture(const std::string& name);

// The decoded answers of one real OSD.
struct OsdAnswers {
  adminsock::HistogramSet histograms;
  adminsock::BluestoreSection bluestore;
};

// osd.0 and osd.1 as recorded; fails when a fixture is missing or does not decode.
Result<std::vector<OsdAnswers>> loadAnswers();

// Every OSD sample of one scrape of `osds` OSDs ("osd.0" ...), the recorded OSDs taking turns,
// made by the collector exactly as a scrape makes them (status gauges included).
Result<std::vector<Result<metrics::Metric>>> scrapeSamples(size_t osds);

}  // namespace kelvo::bench
