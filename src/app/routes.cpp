/*
 * Reduces a request line to a route and builds the small answers. splitTarget and canonicalPath
 * turn the target into a canonical path, and route picks the handler from that path and the
 * method. For a path that was not canonical, redirectLocation and redirectBody build the answer.
 * The pages escape what they print: htmlEscape for HTML, and appendJsonString for the debug
 * variables page, whose memory figures are one mallinfo2 snapshot.
 */
#include "app/routes.h"

#include <malloc.h>

#include <cstdint>

#include "app/version.h"
#include "common/utf8.h"

namespace kelvo::app {

// Walks the segments between slashes, with `out` holding the result so far. For "a//b/./../c/" the
// segments "a", "", "b", ".", "..", "c" give "/a", "/a", "/a/b", "/a/b", "/a", "/a/c". The
// trailing slash then makes "/a/c/".
std::string canonicalPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  // Segments are appended behind a "/"; `out` never ends in "/" except when it is just "/".
  out.push_back('/');
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    i = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      size_t cut = out.rfind('/');
      // Drops the last segment with its slash. On "/a" or "/" the cut is at 0, so the root stays
      // and ".." never climbs above it.
      out.resize(cut == 0 ? 1 : cut);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(seg);
  }
  // The root gets no extra slash, so "//" and "/./" both end as "/".
  if (!path.empty() && path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

Target splitTarget(std::string_view target) {
  auto startsWithNoCase = [&](std::string_view prefix) {
    if (target.size() < prefix.size()) return false;
    for (size_t k = 0; k < prefix.size(); ++k) {
      char c = target[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[k]) return false;
    }
    return true;
  };
  if (startsWithNoCase("http://") || startsWithNoCase("https://")) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  Target t;
  // Only the first "?" splits; later ones stay in the query. `hasQuery` tells "/a?" (empty query)
  // from "/a".
  size_t q = target.find('?');
  if (q == std::string_view::npos) {
    t.path = target;
  } else {
    t.path = target.substr(0, q);
    t.query = target.substr(q + 1);
    t.hasQuery = true;
  }
  return t;
}

Route route(std::string_view canonical, std::string_view method) {
  if (canonical == "/metrics") return Route::Metrics;
  if (canonical == "/debug/vars" && (method == "GET" || method == "HEAD")) return Route::DebugVars;
  return Route::Landing;
}

std::string redirectLocation(std::string_view canonical, const Target& t) {
  std::string loc(canonical);
  // "/\host" is read by browsers as "//host", another site: the backslash is sent escaped.
  // Canonical paths hold no "//".
  if (loc.size() >= 2 && loc[0] == '/' && loc[1] == '\\') loc.replace(1, 1, "%5C");
  // An empty query is dropped, as a URL without a query would print.
  if (t.hasQuery && !t.query.empty()) {
    loc.push_back('?');
    loc.append(t.query);
  }
  return loc;
}

std::string redirectBody(std::string_view location) {
  return "<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n\n";
}

// The reserve is only a floor, since each escaped character adds three or four bytes.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string landingPage(std::string_view hostname) {
  std::string out = "<html><body><h1>KELVO Ceph Exporter</h1>\n<p>Version: ";
  out.append(programVersion);
  out += "</p>\n<p>Host: ";
  out += htmlEscape(hostname);
  out += "</p>\n<p><a href=\"/metrics\">/metrics</a></p>\n</body></html>";
  return out;
}

namespace {

// "\u" and four lower-case hex digits; only called for code points of the Basic Multilingual
// Plane.
void appendUnicodeEscape(std::string& out, uint32_t cp) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 0xf]);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // `n` is the byte length of the sequence at `i`, and zero is taken as undecodable. Only one
    // byte is then replaced and skipped, so each bad byte becomes its own U+FFFD.
    const auto [cp, n] = decodeUtf8(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Kept out of literal form so the page is safe to embed in HTML.
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        appendUnicodeEscape(out, cp);
        break;
      default:
        if (cp < 0x20) {
          appendUnicodeEscape(out, cp);
        } else {
          // Decoded sequences are copied as their original bytes, not re-encoded from `cp`.
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
}

std::vector<MemStat> readMemStats() {
  // A single call, so all ten figures come from the same moment, named after the struct's fields
  // in their order.
  struct mallinfo2 m = ::mallinfo2();
  return {
      {"arena", m.arena},       {"ordblks", m.ordblks},   {"smblks", m.smblks},
      {"hblks", m.hblks},       {"hblkhd", m.hblkhd},     {"usmblks", m.usmblks},
      {"fsmblks", m.fsmblks},   {"uordblks", m.uordblks}, {"fordblks", m.fordblks},
      {"keepcost", m.keepcost},
  };
}

// Arguments and memory names all go through appendJsonString, and values print as decimal
// integers. An empty argv gives "cmdline": [].
std::string debugVarsPage(const std::vector<std::string>& argv, const std::vector<MemStat>& mem) {
  std::string out = "{\n\"cmdline\": [";
  for (size_t k = 0; k < argv.size(); ++k) {
    if (k > 0) out.push_back(',');
    appendJsonString(out, argv[k]);
  }
  out += "],\n\"memstats\": {";
  for (size_t k = 0; k < mem.size(); ++k) {
    if (k > 0) out.push_back(',');
    appendJsonString(out, mem[k].name);
    out.push_back(':');
    out += std::to_string(mem[k].value);
  }
  out += "}\n}\n";
  return out;
}

}  // namespace kelvo::app
