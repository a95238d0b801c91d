// The text exposition format 0.0.4.
#pragma once

#include <string>

#include "metrics/metric.h"

namespace kelvo::metrics {

// A number as the text format writes it: shortest round-trip decimal, exponent form when the
// decimal exponent is below -4 or at least 6, "NaN", "+Inf", "-Inf".
void appendNumber(std::string& out, double v);

// One family in the text format 0.0.4.
void appendTextFamily(std::string& out, const MetricFamily& f);

}  // namespace kelvo::metrics
