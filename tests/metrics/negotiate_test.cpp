#include <gtest/gtest.h>

#include "metrics/negotiate.h"

namespace kelvo::metrics {
namespace {

constexpr const char* kText = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kDelimited =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";
constexpr const char* kProtoText =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
constexpr const char* kCompact =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=compact-text";

#define PB "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"

TEST(NegotiateFormat, AcceptHeaders) {
  struct Case {
    std::string accept;
    std::string format;  // content type before the escaping part
    std::string escaping;
  };
  const Case cases[] = {
      {"", kText, "underscores"},
      {"text/plain", kText, "underscores"},
      {"text/plain;version=0.0.4", kText, "underscores"},
      {PB "encoding=delimited", kDelimited, "underscores"},
      {PB "encoding=text", kProtoText, "underscores"},
      {PB "encoding=compact-text", kCompact, "underscores"},
      // Quality decides, whatever the header's order.
      {"text/plain;version=0.0.4;q=0.3," PB "encoding=delimited;q=0.7", kDelimited, "underscores"},
      {PB "encoding=delimited;q=0.3,text/plain;version=0.0.4;q=0.7", kText, "underscores"},
      // Prometheus's own header when it prefers protocol buffers.
      {PB "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3", kDelimited, "underscores"},
      // At equal quality the header's order holds.
      {PB "encoding=text,text/plain", kProtoText, "underscores"},
      {"text/plain," PB "encoding=text", kText, "underscores"},
      // Formats that are never offered, and other versions, fall back to the text format.
      {"application/openmetrics-text;version=1.0.0", kText, "underscores"},
      {"text/plain;version=1.0.0", kText, "underscores"},
      {"*/*", kText, "underscores"},
      {PB "encoding=json", kText, "underscores"},
      {"application/vnd.google.protobuf;proto=other;encoding=delimited", kText, "underscores"},
      {PB "encoding=json,text/plain;q=0.1," PB "encoding=compact-text;q=0.05", kText,
       "underscores"},
      // Comparisons are exact and case-sensitive.
      {PB "encoding=DELIMITED", kText, "underscores"},
      {"Application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       kText, "underscores"},
      // A quality that is not a number counts as 0.
      {PB "encoding=delimited;q=high,text/plain;q=0.1", kText, "underscores"},
      {PB "encoding=delimited;q=+0.5,text/plain;q=0.1", kDelimited, "underscores"},
      // Escaping: from every entry examined up to the chosen one, the last valid value wins.
      {"application/openmetrics-text;escaping=allow-utf-8;q=0.9,text/plain;version=0.0.4;q=0.5",
       kText, "allow-utf-8"},
      {"text/plain;version=9;escaping=dots," PB "encoding=delimited;q=0.5", kDelimited, "dots"},
      {"text/plain;escaping=values", kText, "values"},
      {"text/plain;escaping=bogus", kText, "underscores"},
      {"text/plain;escaping=", kText, "underscores"},
      {"text/plain,text/html;escaping=dots", kText, "underscores"},
      // Concrete types and subtypes rank before wildcards at equal quality.
      {"*/*;escaping=dots,text/plain", kText, "underscores"},
      {"*/*;escaping=values,text/*;escaping=dots", kText, "values"},
      {"*;escaping=dots", kText, "dots"},
      // Blanks around the parts are ignored.
      {"  application/vnd.google.protobuf ; proto = io.prometheus.client.MetricFamily ;"
       " encoding = delimited ; q = 0.9 , text/plain ; q = 0.8",
       kDelimited, "underscores"},
      // Entries without "/" (other than "*"), with two of them, and parameters without "=".
      {"text;escaping=dots", kText, "underscores"},
      {"a/b/c;escaping=dots", kText, "underscores"},
      {"text/plain;version;escaping=values", kText, "values"},
      // Malformed headers.
      {",,,", kText, "underscores"},
      {";;;==", kText, "underscores"},
      {"/", kText, "underscores"},
      {"/;escaping=dots", kText, "dots"},
      {"q=1", kText, "underscores"},
      {"text/plain;q=", kText, "underscores"},
      {"text/plain;q=1e400", kText, "underscores"},
      {"\xff\xfe/\x80;escaping=\x01", kText, "underscores"},
      {std::string(10000, ','), kText, "underscores"},
      {std::string(5000, '/') + ";q=nan", kText, "underscores"},
  };
  for (const auto& c : cases) {
    Negotiated n = negotiateFormat(c.accept);
    EXPECT_EQ(contentType(n), c.format + "; escaping=" + c.escaping) << c.accept.substr(0, 200);
  }
}

TEST(NegotiateFormat, FormatMatchesContentType) {
  const std::pair<Format, const char*> cases[] = {{Format::Text, kText},
                                                  {Format::ProtoDelimited, kDelimited},
                                                  {Format::ProtoText, kProtoText},
                                                  {Format::ProtoCompactText, kCompact}};
  for (const auto& [format, type] : cases) {
    EXPECT_EQ(contentType({format, "underscores"}), std::string(type) + "; escaping=underscores");
  }
  EXPECT_EQ(negotiateFormat(PB "encoding=delimited").format, Format::ProtoDelimited);
  EXPECT_EQ(negotiateFormat("").format, Format::Text);
}

TEST(NegotiateEncoding, AcceptEncodingLines) {
  struct Case {
    std::vector<std::string_view> lines;
    Encoding want;
  };
  const auto gzip = Encoding::Gzip;
  const auto none = Encoding::Identity;
  const Case cases[] = {
      {{}, none},
      {{""}, none},
      {{"gzip"}, gzip},
      {{"gzip, deflate"}, gzip},
      {{"deflate, gzip;q=0.5"}, gzip},
      {{"deflate"}, none},
      {{"br"}, none},
      // Quality 0 accepts nothing; the answer is uncompressed either way.
      {{"gzip;q=0"}, none},
      {{"identity;q=0"}, none},
      {{"*;q=0"}, none},
      // Ties go to identity, offered first.
      {{"*"}, none},
      {{"gzip, identity"}, none},
      {{"identity;q=0.5, gzip;q=0.5"}, none},
      {{"identity;q=0.5, gzip;q=0.8"}, gzip},
      {{"gzip;q=1.0, identity;q=0.999"}, gzip},
      {{"identity;q=0, gzip;q=0.001"}, gzip},
      {{"identity;q=0, *"}, none},
      {{"identity;q=0.2, *;q=0.3"}, none},
      {{" gzip ; q=0.7 , identity;q=0.6"}, gzip},
      {{"gzip;q=0."}, none},
      {{"gzip;q=1."}, gzip},
      // Exact tokens, with their letter case.
      {{"GZIP"}, none},
      {{"x-gzip"}, none},
      // Another parameter, or a quality of another form, ends the line without the token.
      {{"gzip;level=1"}, none},
      {{"gzip;q=2"}, none},
      {{"gzip;q=.5"}, none},
      {{"gzip;q=-1"}, none},
      {{"gzip;"}, none},
      {{"deflate;foo=bar, gzip"}, none},
      {{"identity;q=0.5, gzip;Q=1"}, none},
      // ... but only that line: later lines are read.
      {{"deflate;foo=bar", "gzip"}, gzip},
      {{"identity;q=0.9", "gzip"}, gzip},
      {{"gzip", "identity"}, none},
      // A token taken before the reading stops stays taken.
      {{"gzip deflate"}, gzip},
      {{"gzip;q=0.5x"}, gzip},
      // Malformed lines.
      {{",gzip"}, none},
      {{";;;"}, none},
      {{"q=1"}, none},
      {{"\xff\xfe gzip"}, none},
      {{"gzip;q=0.99999999999999999999999999999"}, gzip},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto l : c.lines) shown += std::string(l) + " | ";
    EXPECT_EQ(negotiateEncoding(c.lines), c.want) << shown;
  }
}

}  // namespace
}  // namespace kelvo::metrics
