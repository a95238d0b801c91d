// Choice of the exposition format (Accept) and the content encoding (Accept-Encoding).
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "metrics/negotiate.h"

namespace kelvo::metrics {
namespace {

constexpr std::string_view kProtoSubtype = "vnd.google.protobuf";  // of type "application"
constexpr std::string_view kProtoMessage = "io.prometheus.client.MetricFamily";

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Always yields at least one part: "" gives {""} and "a,,b" gives {"a", "", "b"}. Callers rely on
// this when they read fields[0] and range[0].
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t i = s.find(sep);
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

// A quality that does not read as a number counts as 0.
double parseQuality(std::string_view v) {
  // from_chars does not take a leading '+', so it is removed first. Empty text, trailing
  // characters such as "0.5x" and NaN all give 0. No range is enforced: "2" reads as 2.
  v = trimBlanks(v);
  if (v.starts_with('+')) v.remove_prefix(1);
  double q = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || std::isnan(q)) return 0;
  return q;
}

struct AcceptEntry {
  std::string_view type;
  std::string_view subtype;
  double q = 1;
  std::vector<std::pair<std::string_view, std::string_view>> params;

  // A repeated parameter counts with its last value; an absent one reads as empty.
  std::string_view param(std::string_view name) const {
    // Searching from the back makes the last occurrence win.
    for (auto it = params.rbegin(); it != params.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return {};
  }
};

std::vector<AcceptEntry> parseAccept(std::string_view header) {
  std::vector<AcceptEntry> entries;
  for (std::string_view part : split(header, ',')) {
    auto fields = split(trimBlanks(part), ';');
    auto range = split(fields[0], '/');
    AcceptEntry e;
    e.type = trimBlanks(range[0]);
    if (range.size() == 1 && e.type == "*") {
      e.subtype = "*";
    } else if (range.size() == 2) {
      e.subtype = trimBlanks(range[1]);
    } else {
      continue;
    }
    for (size_t i = 1; i < fields.size(); ++i) {
      size_t eq = fields[i].find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = trimBlanks(fields[i].substr(0, eq));
      std::string_view value = fields[i].substr(eq + 1);
      if (name == "q") {
        e.q = parseQuality(value);
      } else {
        e.params.emplace_back(name, trimBlanks(value));
      }
    }
    entries.push_back(std::move(e));
  }
  // Falling quality; at equal quality concrete types, then concrete subtypes, before wildcards.
  std::ranges::stable_sort(entries, [](const AcceptEntry& a, const AcceptEntry& b) {
    if (a.q != b.q) return a.q > b.q;
    bool at = a.type != "*", bt = b.type != "*";
    if (at != bt) return at;
    bool as = a.subtype != "*", bs = b.subtype != "*";
    return as && !bs;
  });
  return entries;
}

// RFC 7230 token characters, plus '/' as media ranges have it.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("\"(),:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

// "0" or "1", optionally followed by "." and decimal digits; nullopt for any other form.
std::optional<double> readQuality(std::string_view& s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  double q = s[0] - '0';
  s.remove_prefix(1);
  if (!s.starts_with('.')) return q;
  s.remove_prefix(1);
  double scale = 0.1;
  while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    q += (s[0] - '0') * scale;
    scale /= 10;
    s.remove_prefix(1);
  }
  return q;
}

struct EncodingSpec {
  std::string_view token;
  double q = 1;
};

// Each line is parsed on its own. Within a line, parsing stops at the first malformed item and
// keeps the items before it. "gzip;q=0.5, br;x=1, identity" yields only gzip at 0.5, because "x=1"
// is not "q=" and parsing ends there.
std::vector<EncodingSpec> parseAcceptEncoding(const std::vector<std::string_view>& lines) {
  std::vector<EncodingSpec> items;
  for (std::string_view s : lines) {
    s = skipBlanks(s);
    for (;;) {
      size_t n = 0;
      while (n < s.size() && isTokenChar(s[n])) ++n;
      // An empty rest, or one starting with a separator, ends this line.
      if (n == 0) break;
      EncodingSpec item{s.substr(0, n)};
      s = skipBlanks(s.substr(n));
      if (s.starts_with(';')) {
        s = skipBlanks(s.substr(1));
        if (!s.starts_with("q=")) break;
        s.remove_prefix(2);
        auto q = readQuality(s);
        if (!q) break;
        item.q = *q;
      }
      items.push_back(item);
      s = skipBlanks(s);
      if (!s.starts_with(',')) break;
      s = skipBlanks(s.substr(1));
    }
  }
  return items;
}

}  // namespace

// Entries are visited in their sorted order, and the first one naming a known format decides. Any
// visited entry with a recognised escaping value overwrites the escaping, even when it names no
// usable format. "application/json;escaping=dots, text/plain" gives Text with escaping "dots".
// Wildcards never pick a format themselves; they fall through to the Text default. Quality only
// orders the entries, so an entry at q=0 can still be chosen.
Negotiated negotiateFormat(std::string_view accept) {
  Negotiated n;
  for (const auto& e : parseAccept(accept)) {
    std::string_view escaping = e.param("escaping");
    if (escaping == "allow-utf-8" || escaping == "underscores" || escaping == "dots" ||
        escaping == "values") {
      n.escaping = std::string(escaping);
    }
    if (e.type == "application" && e.subtype == kProtoSubtype &&
        e.param("proto") == kProtoMessage) {
      std::string_view encoding = e.param("encoding");
      if (encoding == "delimited") {
        n.format = Format::ProtoDelimited;
        return n;
      }
      if (encoding == "text") {
        n.format = Format::ProtoText;
        return n;
      }
      if (encoding == "compact-text") {
        n.format = Format::ProtoCompactText;
        return n;
      }
    }
    if (e.type == "text" && e.subtype == "plain") {
      std::string_view version = e.param("version");
      // An empty version means the parameter is absent, because param returns empty for a missing
      // name.
      if (version == "0.0.4" || version.empty()) {
        n.format = Format::Text;
        return n;
      }
    }
  }
  n.format = Format::Text;
  return n;
}

// The defaults give "text/plain; version=0.0.4; charset=utf-8; escaping=underscores".
std::string contentType(const Negotiated& n) {
  std::string_view base;
  switch (n.format) {
    case Format::Text:
      base = "text/plain; version=0.0.4; charset=utf-8";
      break;
    case Format::ProtoDelimited:
      base =
          "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
          "encoding=delimited";
      break;
    case Format::ProtoText:
      base =
          "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
          "encoding=text";
      break;
    case Format::ProtoCompactText:
      base =
          "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
          "encoding=compact-text";
      break;
  }
  return std::string(base) + "; escaping=" + n.escaping;
}

// Offers are tried in order, identity then gzip. An item replaces the choice only when its quality
// strictly exceeds the best so far, so at equal quality identity wins. "gzip, identity" gives
// Identity; "gzip, identity;q=0.5" gives Gzip; "*" matches both offers. With no items, best stays
// -1 and the answer is Identity.
Encoding negotiateEncoding(const std::vector<std::string_view>& acceptEncodingLines) {
  auto items = parseAcceptEncoding(acceptEncodingLines);
  constexpr std::array<std::pair<std::string_view, Encoding>, 2> offers{
      {{"identity", Encoding::Identity}, {"gzip", Encoding::Gzip}}};
  Encoding choice = Encoding::Identity;
  double best = -1;
  for (const auto& [name, encoding] : offers) {
    for (const auto& item : items) {
      if (item.q > best && (item.token == "*" || item.token == name)) {
        best = item.q;
        choice = encoding;
      }
    }
  }
  // A quality of 0 accepts nothing we offer; the answer goes out uncompressed all the same.
  if (best == 0) return Encoding::Identity;
  return choice;
}

}  // namespace kelvo::metrics
