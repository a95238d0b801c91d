// Accept and Accept-Encoding negotiation over any header values.
//
// Input: the Accept value, a zero byte, then the Accept-Encoding header lines separated by line
// feeds (no zero byte: no Accept-Encoding header at all).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "metrics/negotiate.h"

using namespace kelvo::metrics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t zero = in.find('\0');
  const std::string_view accept = in.substr(0, zero);
  std::vector<std::string_view> encodingLines;
  if (zero != std::string_view::npos) {
    std::string_view rest = in.substr(zero + 1);
    for (;;) {
      const size_t nl = rest.find('\n');
      encodingLines.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }

  const Negotiated n = negotiateFormat(accept);
  KELVO_REQUIRE(n.escaping == "underscores" || n.escaping == "allow-utf-8" ||
                    n.escaping == "dots" || n.escaping == "values",
                n.escaping);
  // A protocol-buffer format only when the header names it (blanks may stand around the slash);
  // a scheme only when it names one.
  if (n.format != Format::Text) {
    std::string compact;
    for (char c : accept) {
      if (c != ' ' && c != '\t') compact.push_back(c);
    }
    KELVO_REQUIRE(compact.find("application/vnd.google.protobuf") != std::string::npos, accept);
  }
  if (n.escaping != "underscores") {
    KELVO_REQUIRE(accept.find(n.escaping) != std::string_view::npos, accept);
  }
  const std::string type = contentType(n);
  KELVO_REQUIRE(type.ends_with("; escaping=" + n.escaping), type);
  KELVO_REQUIRE(type.starts_with("text/plain; version=0.0.4; charset=utf-8;") ||
                    type.starts_with("application/vnd.google.protobuf; "
                                     "proto=io.prometheus.client.MetricFamily; encoding="),
                type);

  const Encoding e = negotiateEncoding(encodingLines);
  KELVO_REQUIRE(e == Encoding::Identity || e == Encoding::Gzip, in);
  if (e == Encoding::Gzip) {
    bool named = false;
    for (auto line : encodingLines) {
      named = named || line.find("gzip") != std::string_view::npos ||
              line.find('*') != std::string_view::npos;
    }
    KELVO_REQUIRE(named, in);
  }
  return 0;
}
