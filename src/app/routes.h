// Routing and the small pages: pure functions of the request line and the process's values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::app {

// The path with repeated slashes folded, "." segments removed and ".." segments taking the
// segment before them away; a trailing slash stays. "" and relative paths are rooted at "/".
std::string canonicalPath(std::string_view path);

// A request target split into path and query (without the "?"). The absolute form
// "http://host/path?q" is reduced to its path and query.
struct Target {
  std::string_view path;
  std::string_view query;
  bool hasQuery = false;
};
Target splitTarget(std::string_view target);

enum class Route { Metrics, DebugVars, Landing };

// "/metrics" takes any method, "/debug/vars" only GET and HEAD; everything else is the landing
// page. Paths compare exactly, letter case included.
Route route(std::string_view canonical, std::string_view method);

// Where a non-canonical path is sent: the canonical path with the query unchanged, a backslash
// right after the leading slash escaped as %5C so that browsers stay on this host.
std::string redirectLocation(std::string_view canonical, const Target& t);

// The small HTML body of a redirect answer to GET.
std::string redirectBody(std::string_view location);

// & < > " ' as HTML character references.
std::string htmlEscape(std::string_view s);

// The landing page for this host.
std::string landingPage(std::string_view hostname);

// A JSON string literal: quotes, backslashes and control characters escaped, < > & and
// U+2028/U+2029 as \u escapes, invalid UTF-8 as U+FFFD.
void appendJsonString(std::string& out, std::string_view s);

// The allocator's statistics at one moment, in the order they are shown.
struct MemStat {
  std::string_view name;
  size_t value;
};
std::vector<MemStat> readMemStats();

// The diagnostic variables page: {"cmdline": argv, "memstats": {...}} in its fixed layout.
std::string debugVarsPage(const std::vector<std::string>& argv, const std::vector<MemStat>& mem);

}  // namespace kelvo::app
