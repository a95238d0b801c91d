// Request targets: splitting, the canonical path, routing and the redirect, over any bytes.
//
// Input: one byte choosing the method, then the request target.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/routes.h"
#include "check.h"
#include "common/text.h"

using namespace kelvo::app;

namespace {

// No empty, "." or ".." segment anywhere but a final empty one (the trailing slash).
bool isCanonical(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  std::string_view rest = p.substr(1);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  static constexpr std::string_view methods[] = {"GET", "HEAD", "POST", "PUT", "get", ""};
  const std::string_view method = methods[data[0] % std::size(methods)];
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Target t = splitTarget(target);
  KELVO_REQUIRE(t.path.find('?') == std::string_view::npos, target);
  KELVO_REQUIRE(t.hasQuery || t.query.empty(), target);

  const std::string canonical = canonicalPath(t.path);
  KELVO_REQUIRE(isCanonical(canonical), canonical);
  KELVO_REQUIRE(canonicalPath(canonical) == canonical, canonical);
  // The trailing slash stays, except where the path comes back to the root.
  if (!t.path.empty() && t.path.back() == '/') KELVO_REQUIRE(canonical.back() == '/', canonical);
  if (!t.path.empty() && t.path.back() != '/' && canonical != "/") {
    KELVO_REQUIRE(canonical.back() != '/', canonical);
  }

  const Route r = route(canonical, method);
  if (r == Route::Metrics) KELVO_REQUIRE(canonical == "/metrics", canonical);
  if (r == Route::DebugVars) KELVO_REQUIRE(canonical == "/debug/vars", canonical);

  // The Location is the canonical path, with a leading "/\" sent as "/%5C" so that no browser
  // reads it as another host; it never starts with "//" or "/\".
  std::string sent = canonical;
  if (sent.starts_with("/\\")) sent.replace(1, 1, "%5C");
  const std::string location = redirectLocation(canonical, t);
  KELVO_REQUIRE(location.starts_with(sent), location);
  KELVO_REQUIRE(!location.starts_with("//") && !location.starts_with("/\\"), location);
  KELVO_REQUIRE(canonicalPath(splitTarget(location).path) == sent, location);
  const std::string body = redirectBody(location);
  KELVO_REQUIRE(body.find('<', 1) == body.find("</a>"), body);

  std::string json;
  appendJsonString(json, target);
  KELVO_REQUIRE(
      kelvo::isValidUtf8(json) && json.size() >= 2 && json.front() == '"' && json.back() == '"',
      json);
  return 0;
}
