// The text exposition format 0.0.4.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/text_format.h"

namespace kelvo::metrics {
namespace {

// Writes metric families in the Prometheus text exposition format: a HELP and a TYPE line per
// family, then one line per sample, with summaries expanded into quantile, _sum and _count lines
// and histograms into cumulative _bucket lines plus _sum and _count. appendNumber is the one
// formatter for sample values, quantiles and bucket bounds; appendEscaped applies the backslash
// and newline escapes, plus the quote escape inside label values. Output is appended to the
// caller's string, so one buffer can carry several families.
void appendEscaped(std::string& out, std::string_view s, bool escapeQuote) {
  // Runs without a byte to escape, the usual case, are copied whole.
  size_t start = 0;
  // Scans for bytes to escape and flushes the unescaped run before each one: for a value a, quote,
  // b with escapeQuote set it writes a, then a backslash and quote, then b.
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\' && c != '\n' && (c != '"' || !escapeQuote)) continue;
    out.append(s, start, i - start);
    // Only three bytes get here: a backslash becomes two backslashes, a newline becomes backslash
    // n, and a quote (only with escapeQuote) becomes backslash quote.
    out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\\"";
    start = i + 1;
  }
  // Flushes the tail after the last escape, or the whole string when nothing needed escaping.
  out.append(s, start, s.size() - start);
}

void appendLabels(std::string& out, const std::vector<LabelPair>& labels,
                  std::string_view extraName, double extraValue) {
  // No braces at all for a sample without labels and without an extra label, so a plain gauge
  // prints as name, space, value.
  if (labels.empty() && extraName.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& l : labels) {
    if (!first) out += ',';
    first = false;
    out += l.name;
    out += "=\"";
    appendEscaped(out, l.value, true);
    out += '"';
  }
  // The extra label (quantile for summaries) always comes last and its number goes through
  // appendNumber, e.g. a quantile of 0.99 is written as quantile="0.99".
  if (!extraName.empty()) {
    if (!first) out += ',';
    out += extraName;
    out += "=\"";
    appendNumber(out, extraValue);
    out += '"';
  }
  out += '}';
}

void appendSample(std::string& out, std::string_view name, std::string_view suffix, const Metric& m,
                  std::string_view extraName, double extraValue, double value) {
  out += name;
  out += suffix;
  appendLabels(out, m.labels, extraName, extraValue);
  out += ' ';
  appendNumber(out, value);
  out += '\n';
}

}  // namespace

void appendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (v == 0) {  // also -0, which reads back as the same sample value
    out += '0';
    return;
  }
  // Counts and byte sizes are mostly whole numbers below 1e6: their shortest form is the integer
  // itself, so skip the scientific round trip.
  if (v > -1e6 && v < 1e6 && v == static_cast<double>(static_cast<int64_t>(v))) {
    char digits[16];
    // Inside the ±1e6 range the int64 cast is exact and needs at most seven characters with the
    // sign, so the 16-byte buffer always suffices.
    auto r = std::to_chars(digits, digits + sizeof digits, static_cast<int64_t>(v));
    out.append(digits, static_cast<size_t>(r.ptr - digits));
    return;
  }
  // The shortest round-trip digits in the form [-]d[.ddd]e(+|-)XX; std::to_chars never looks
  // at the C locale.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars rejects a leading plus, so it is skipped for positive exponents: for 1.5e+07 it
  // parses 07, giving 7; for 2.5e-05 it parses -05.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // Exponent form is kept outside [-4, 6): 1234567.5 stays 1.2345675e+06 and 3e-05 stays 3e-05.
  if (exp < -4 || exp >= 6) {
    out += sci;
    return;
  }
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // The mantissa's digits without the point, e.g. 1.2345 gives 12345; the exponent alone now says
  // where the point goes.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // A negative exponent puts -exp-1 zeros after "0.": 1.2e-04 becomes 0.00012 and 5e-01 becomes
  // 0.5.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // A non-negative exponent puts exp+1 digits before the point: 1.2345e+02 gives 123.45; if the
  // digits run out first they are padded with zeros, e.g. digits 12 with exponent 2 give 120.
  auto intDigits = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
    return;
  }
  out.append(digits, 0, intDigits);
  out += '.';
  out.append(digits, intDigits);
}

// HELP text escapes backslash and newline but not quotes, unlike label values.
void appendTextFamily(std::string& out, const MetricFamily& f) {
  out += "# HELP ";
  out += f.name;
  out += ' ';
  appendEscaped(out, f.help, false);
  out += "\n# TYPE ";
  out += f.name;
  out += ' ';
  out += typeName(f.type);
  out += '\n';
  // Both buffers live across the family's samples, so histogram lines reuse their storage and
  // their formatted bounds.
  std::string linePrefix;
  std::vector<std::pair<double, std::string>> bounds;
  for (const auto& m : f.metrics) {
    switch (f.type) {
      case MetricType::Counter:
      case MetricType::Gauge:
      case MetricType::Untyped:
        // Counters, gauges and untyped samples are a single line carrying the sample's own value.
        appendSample(out, f.name, "", m, "", 0, m.value);
        break;
      case MetricType::Summary:
        // One line per quantile, tagged with a quantile label, then the sum and count lines.
        for (const auto& q : m.quantiles) {
          appendSample(out, f.name, "", m, "quantile", q.quantile, q.value);
        }
        appendSample(out, f.name, "_sum", m, "", 0, m.sampleSum);
        appendSample(out, f.name, "_count", m, "", 0, static_cast<double>(m.sampleCount));
        break;
      case MetricType::Histogram: {
        // Every bucket line of a sample starts alike: name, suffix and labels are written once.
        linePrefix.clear();
        linePrefix += f.name;
        linePrefix += "_bucket{";
        for (const auto& l : m.labels) {
          linePrefix += l.name;
          linePrefix += "=\"";
          appendEscaped(linePrefix, l.value, true);
          linePrefix += "\",";
        }
        // The prefix ends inside the open le label, e.g. name_bucket{job="a",le=" so each bucket
        // line adds only its bound and count.
        linePrefix += "le=\"";
        bool infSeen = false;
        for (size_t i = 0; i < m.buckets.size(); ++i) {
          const auto& b = m.buckets[i];
          out += linePrefix;
          // The samples of a family mostly share their bounds: each is formatted once.
          if (i >= bounds.size()) bounds.emplace_back(b.upperBound + 1, std::string());
          auto& [bound, text] = bounds[i];
          if (!(bound == b.upperBound) || text.empty()) {
            bound = b.upperBound;
            text.clear();
            appendNumber(text, b.upperBound);
          }
          out += text;
          out += "\"} ";
          // Bucket counts are already cumulative and are written as they stand.
          appendNumber(out, static_cast<double>(b.cumulativeCount));
          out += '\n';
          if (std::isinf(b.upperBound) && b.upperBound > 0) infSeen = true;
        }
        // When no bucket has the bound +Inf, one is added with the sample's total count, since
        // every observation lies at or below +Inf.
        if (!infSeen) {
          out += linePrefix;
          out += "+Inf\"} ";
          appendNumber(out, static_cast<double>(m.sampleCount));
          out += '\n';
        }
        appendSample(out, f.name, "_sum", m, "", 0, m.sampleSum);
        appendSample(out, f.name, "_count", m, "", 0, static_cast<double>(m.sampleCount));
        break;
      }
    }
  }
}

}  // namespace kelvo::metrics
