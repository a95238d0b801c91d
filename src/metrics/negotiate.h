// Content negotiation: which exposition format and which content encoding an answer uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace kelvo::metrics
