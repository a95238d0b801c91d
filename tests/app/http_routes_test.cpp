/*
 * Checks the helpers behind the exporter's HTTP server by calling them directly, with no server
 * running. It covers splitting a target and canonicalizing its path, choosing a route, building a
 * redirect, the landing and debug pages, JSON escaping, listen addresses and the accept retry
 * delay. Most tests are tables of cases run in a loop. Each expectation streams its input, so a
 * failure names its case.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/http_server.h"
#include "app/routes.h"
#include "app/version.h"

namespace kelvo::app {
namespace {

// Built from programVersion, so the landing-page expectation matches whatever version the build
// carries.
const std::string version(programVersion);

// A ".." drops the segment before it and never climbs above the root: "/a/b/../../metrics" loses a
// and b, and "/../../metrics" stays "/metrics". A trailing slash survives only when the last
// segment is empty, so "/metrics/./" keeps it and "/metrics/." does not. Input without a leading
// slash gains one, even when it is empty.
TEST(CanonicalPath, FoldsSlashesAndDotSegmentsKeepingTrailingSlash) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/metrics", "/metrics"},
      {"//metrics", "/metrics"},
      {"/x/../metrics", "/metrics"},
      {"/./metrics", "/metrics"},
      {"/metrics/", "/metrics/"},
      {"/metrics//", "/metrics/"},
      {"/metrics/.", "/metrics"},
      {"/metrics/./", "/metrics/"},
      {"/a/b/../../metrics", "/metrics"},
      {"/..", "/"},
      {"/../../metrics", "/metrics"},
      {"/../", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/..b/c.", "/a/..b/c."},  // dots inside a name are not segments
      {"", "/"},
      {"metrics", "/metrics"},
      {"/debug//vars", "/debug/vars"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalPath(c.in), c.want) << c.in;
}

TEST(SplitTarget, SeparatesPathAndQueryAndDropsAbsoluteFormAuthority) {
  struct Case {
    std::string target, path, query;
    bool hasQuery;
  };
  const Case cases[] = {
      {"/metrics", "/metrics", "", false},
      {"//metrics?a=1&b=2", "//metrics", "a=1&b=2", true},
      {"/metrics?", "/metrics", "", true},
      {"/p?x?y", "/p", "x?y", true},
      {"http://host:9128/metrics?q", "/metrics", "q", true},
      {"HTTP://host", "", "", false},
      {"https://host?q", "", "q", true},
  };
  for (const auto& c : cases) {
    Target t = splitTarget(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
    EXPECT_EQ(t.hasQuery, c.hasQuery) << c.target;
  }
}

// Only the exact path "/metrics" gives Metrics, whatever the method token. "/debug/vars" needs
// exactly GET or HEAD in upper case. Every other pair falls back to Landing rather than an error.
TEST(Route, MetricsTakesAnyMethodDebugVarsOnlyGetAndHead) {
  struct Case {
    std::string path, method;
    Route want;
  };
  const Case cases[] = {
      {"/metrics", "GET", Route::Metrics},      {"/metrics", "POST", Route::Metrics},
      {"/metrics", "BREW", Route::Metrics},     {"/metrics/", "POST", Route::Landing},
      {"/METRICS", "GET", Route::Landing},      {"/metrics.txt", "GET", Route::Landing},
      {"/debug/vars", "GET", Route::DebugVars}, {"/debug/vars", "HEAD", Route::DebugVars},
      {"/debug/vars", "POST", Route::Landing},  {"/debug/vars", "get", Route::Landing},
      {"/debug/vars/", "GET", Route::Landing},  {"/", "DELETE", Route::Landing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route(c.path, c.method), c.want) << c.method << " " << c.path;
  }
}

// The Location keeps the query bytes as they came, while the HTML body escapes &, < and >.
TEST(Redirect, KeepsQueryAndEscapesItInTheBody) {
  Target t = splitTarget("//metrics?a=1&b=<2>");
  std::string loc = redirectLocation(canonicalPath(t.path), t);
  EXPECT_EQ(loc, "/metrics?a=1&b=<2>");
  EXPECT_EQ(redirectBody(loc),
            "<a href=\"/metrics?a=1&amp;b=&lt;2&gt;\">Temporary Redirect</a>.\n\n");
  // An empty query is not worth a "?".
  Target bare = splitTarget("//metrics?");
  EXPECT_EQ(redirectLocation("/metrics", bare), "/metrics");
}

// After canonicalization, a location that begins with two slashes, or with a slash and a
// backslash, could be read as a host. A backslash right after the first slash therefore becomes
// %5C, as "/./\evil.com" gives "/%5Cevil.com".
TEST(Redirect, NeverPointsToAnotherHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"/./\\evil.com", "/%5Cevil.com"},
      {"//\\evil.com?q=\\", "/%5Cevil.com?q=\\"},
      {"/.//evil.com", "/evil.com"},
      {"///evil.com/", "/evil.com/"},
      {"/x/..//\\\\evil.com", "/%5C\\evil.com"},
      {"/a/./b\\c", "/a/b\\c"},  // a backslash further on is only a byte of the path
  };
  for (const auto& [target, location] : cases) {
    Target t = splitTarget(target);
    std::string loc = redirectLocation(canonicalPath(t.path), t);
    EXPECT_EQ(loc, location) << target;
    EXPECT_FALSE(loc.starts_with("//") || loc.starts_with("/\\")) << target;
  }
}

TEST(LandingPage, ShowsVersionAndEscapedHost) {
  EXPECT_EQ(landingPage("ceph-node-1"),
            "<html><body><h1>KELVO Ceph Exporter</h1>\n<p>Version: " + version +
                "</p>\n<p>Host: ceph-node-1</p>\n<p><a href=\"/metrics\">/metrics</a></p>\n"
            "</body></html>");
  // The five characters & < > " ' come out as &amp; &lt; &gt; &#34; &#39;.
  std::string page = landingPage("a&b<c>\"d'e");
  EXPECT_NE(page.find("<p>Host: a&amp;b&lt;c&gt;&#34;d&#39;e</p>"), std::string::npos) << page;
}

TEST(JsonString, EscapesLikeAStrictJsonWriter) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},  // valid UTF-8 stays literal
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"x\xffy", R"("x\ufffdy")"},
      {"\xc3", R"("\ufffd")"},                      // cut-off sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(DebugVarsPage, HasTheFixedLayout) {
  std::vector<MemStat> mem = {{"arena", 135168}, {"keepcost", 0}};
  // The cmdline strings are JSON-escaped, and memstats keeps the given order. Empty inputs still
  // give [] and {}.
  EXPECT_EQ(debugVarsPage({"/usr/bin/kelvo-ceph-exporter", "-listen", ":1\"2"}, mem),
            "{\n\"cmdline\": [\"/usr/bin/kelvo-ceph-exporter\",\"-listen\",\":1\\\"2\"],\n"
            "\"memstats\": {\"arena\":135168,\"keepcost\":0}\n}\n");
  EXPECT_EQ(debugVarsPage({}, {}), "{\n\"cmdline\": [],\n\"memstats\": {}\n}\n");
  EXPECT_FALSE(readMemStats().empty());
}

// An empty address means port "80" with an empty host, and a trailing colon gives an empty port.
// Brackets around an IPv6 host are removed, and a named port stays text. Every error starts with
// "address <input>: ".
TEST(ListenAddress, SplitsHostAndPort) {
  struct Case {
    std::string in;
    std::string host, port;  // when it splits
    std::string error;       // otherwise
  };
  const Case cases[] = {
      {":9128", "", "9128", ""},
      {"", "", "80", ""},
      {"127.0.0.1:0", "127.0.0.1", "0", ""},
      {"[::1]:9128", "::1", "9128", ""},
      {"[::]:http", "::", "http", ""},
      {"localhost:", "localhost", "", ""},
      {"9128", "", "", "address 9128: missing port in address"},
      {"::1:9128", "", "", "address ::1:9128: too many colons in address"},
      {"[::1:9128", "", "", "address [::1:9128: missing ']' in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"a]:1", "", "", "address a]:1: unexpected ']' in address"},
      {"a[b:1", "", "", "address a[b:1: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto r = splitListenAddress(c.in);
    if (c.error.empty()) {
      // ASSERT ends the whole test on a failing case, so r is never dereferenced while it holds an
      // error.
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->host, c.host) << c.in;
      EXPECT_EQ(r->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Each call takes the previous delay: from 0 it gives 5 ms, then it doubles. The doubling of 640
// is cut to 1000, which then repeats.
TEST(AcceptDelay, StartsAt5msDoublesAndStopsAtOneSecond) {
  using std::chrono::milliseconds;
  std::vector<long> seen;
  milliseconds d{0};
  for (int i = 0; i < 10; ++i) {
    d = nextAcceptDelay(d);
    seen.push_back(static_cast<long>(d.count()));
  }
  EXPECT_EQ(seen, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

}  // namespace
}  // namespace kelvo::app
