// Exposition formats and content negotiation: pure functions, no I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metric.h"

namespace kelvo::metrics {

enum class Format { Text, ProtoDelimited, ProtoText, ProtoCompactText };
enum class Encoding { Identity, Gzip };

struct Negotiated {
  Format format = Format::Text;
  std::string escaping = "underscores";
};

// Chooses the format and escaping scheme from an Accept header value (empty when absent).
Negotiated negotiateFormat(std::string_view accept);

// "<format's content type>; escaping=<scheme>".
std::string contentType(const Negotiated& n);

// Chooses the content encoding from every Accept-Encoding header line, in order.
Encoding negotiateEncoding(const std::vector<std::string_view>& acceptEncodingLines);

// A number as the text format writes it: shortest round-trip decimal, exponent form when the
// decimal exponent is below -4 or at least 6, "NaN", "+Inf", "-Inf".
void appendNumber(std::string& out, double v);

// One family in the text format 0.0.4.
void appendTextFamily(std::string& out, const MetricFamily& f);

// Streams families in one format through one encoding: add() appends the encoded bytes of a
// family to out(); the caller sends and clears out() whenever it likes; finish() adds the
// trailer (gzip).
class BodyWriter {
 public:
  BodyWriter(Format format, Encoding encoding);
  ~BodyWriter();
  BodyWriter(const BodyWriter&) = delete;
  BodyWriter& operator=(const BodyWriter&) = delete;

  void add(const MetricFamily& f);
  void finish();
  std::string& out() { return out_; }

 private:
  struct Gzip;
  Format format_;
  std::unique_ptr<Gzip> gzip_;
  std::string plain_;
  std::string out_;
};

}  // namespace kelvo::metrics
