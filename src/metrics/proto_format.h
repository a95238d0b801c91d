// The protocol-buffer forms of a family (messages of io.prometheus.client).
#pragma once

#include <string>

#include "metrics/metric.h"

namespace kelvo::metrics {

// The family as one MetricFamily message preceded by its length as a base-128 varint.
void appendProtoDelimited(std::string& out, const MetricFamily& f);

// The family in the protocol-buffer text format followed by a line feed: multi-line, or on a
// single line when `compact`.
void appendProtoText(std::string& out, const MetricFamily& f, bool compact);

}  // namespace kelvo::metrics
