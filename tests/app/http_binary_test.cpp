// The real program: start-up and exit statuses, listening, routes, the pages and the metrics
// answers, spoken to over real connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/version.h"
#include "http_harness.h"
#include "support/fake_osd.h"

namespace kelvo::test {
namespace {

// The version the program was built with, from project().
const std::string version(app::programVersion);
// The content type every plain-text metrics answer must carry, the escaping parameter included;
// the format tests compare against it exactly.
const std::string textType = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
const std::string htmlType = "text/html; charset=utf-8";

// True when `needle` occurs anywhere in `hay`; an empty needle always matches, since find of an
// empty view returns 0.
bool has(const std::string& hay, std::string_view needle) {
  return hay.find(needle) != std::string::npos;
}

// Splits on '\n' with getline, so a final newline adds no empty element, "a\n\nb" gives "a", "",
// "b", and an empty text gives no lines at all.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The log line's message without its time stamp, which must be there: "YYYY/MM/DD HH:MM:SS ".
std::string message(const std::string& logLine) {
  // Each 'd' stands for one ASCII digit and every other character must match exactly; the shape is
  // 20 characters long, so a shorter line counts as unstamped.
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  bool stamped = logLine.size() >= shape.size();
  for (size_t i = 0; stamped && i < shape.size(); ++i) {
    char c = logLine[i];
    stamped = shape[i] == 'd' ? (c >= '0' && c <= '9') : c == shape[i];
  }
  // A line without the stamp fails the test but is returned whole, so the caller's comparison
  // still runs and prints the full line.
  EXPECT_TRUE(stamped) << logLine;
  return stamped ? logLine.substr(shape.size()) : logLine;
}

// Family names in the order of their "# TYPE" lines.
std::vector<std::string> familyNames(const std::string& text) {
  std::vector<std::string> names;
  for (const auto& l : lines(text)) {
    // Takes the text from offset 7, just past "# TYPE ", up to the next space: "# TYPE up gauge"
    // gives "up". With no further space the count exceeds the string and substr stops at its end.
    if (l.starts_with("# TYPE ")) names.push_back(l.substr(7, l.find(' ', 7) - 7));
  }
  return names;
}

// The exact landing page body, built from the build version and the local host name; tests compare
// whole bodies and the HEAD Content-Length against it.
std::string landing() {
  return "<html><body><h1>KELVO Ceph Exporter</h1>\n<p>Version: " + version +
         "</p>\n<p>Host: " + localHostname() + "</p>\n<p><a href=\"/metrics\">/metrics</a></p>\n</body></html>";
}

// Each argument set must exit 0 with exactly one line on standard output and nothing on standard
// error, whether written with one dash or as "--version=true", and even beside a -parallel or
// -listen value that would otherwise be refused or fail.
TEST(ExporterCommandLine, VersionPrintsOneLineAndTouchesNothing) {
  // -version wins over values that would otherwise be refused or fail to listen.
  const std::vector<std::vector<std::string>> cases = {
      {"-version"},
      {"-version", "-parallel", "0"},
      {"--version=true", "-listen", "bogus"},
  };
  // The last argument labels a failing case.
  for (const auto& args : cases) {
    Exporter p(args);
    EXPECT_EQ(p.wait(), 0) << args.back();
    EXPECT_EQ(p.out(), "kelvo-ceph-exporter " + version + "\n");
    EXPECT_EQ(p.err(), "");
  }
}

TEST(ExporterCommandLine, ExitStatusesOfRefusalsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // whole standard error when exact, else a part of it
    bool exact;
  };
  // Refused values and unknown flags exit 2, -h exits 0; in every case the text goes to standard
  // error and standard output stays empty.
  const Case cases[] = {
      {{"-parallel", "0"}, 2, "invalid value 0 for flag -parallel: must be at least 1\n", true},
      {{"-parallel=-5"}, 2, "invalid value -5 for flag -parallel: must be at least 1\n", true},
      {{"-no-such-flag"}, 2, "Usage of", false},
      {{"-timeout", "soon"}, 2, "Usage of", false},
      {{"-h"}, 0, "Usage of", false},
  };
  for (const auto& c : cases) {
    Exporter p(c.args);
    EXPECT_EQ(p.wait(), c.status) << c.args[0];
    EXPECT_EQ(p.out(), "");
    if (c.exact) {
      EXPECT_EQ(p.err(), c.err);
    } else {
      EXPECT_TRUE(has(p.err(), c.err)) << p.err();
    }
  }
}

// A socket bound to port 0 on loopback gets a free port from the kernel, and listening on it keeps
// that port taken for the first case.
TEST(ExporterListen, FailureLogsStartLineThenReasonAndExits1) {
  // A listening socket holds the port.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string taken = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  struct Case {
    std::string listen, failure;
  };
  // Each failure logs exactly two lines, the start line naming the address and socket directory,
  // then the reason, and exits with status 1.
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"bogus", "listen tcp: address bogus: missing port in address"},
      {"127.0.0.1:65536", "listen tcp: address 65536: invalid port"},
      {"127.0.0.1:no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
  };
  for (const auto& c : cases) {
    // A socket directory that does not exist keeps any OSD out of the case; the trailing slash is
    // expected back unchanged in the start line.
    Exporter p({"-listen", c.listen, "-ceph-socket-dir", "/nonexistent/"});
    EXPECT_EQ(p.wait(), 1) << c.listen;
    auto log = lines(p.err());
    ASSERT_EQ(log.size(), 2u) << p.err();
    EXPECT_EQ(message(log[0]), "kelvo-ceph-exporter " + version + " listening on " + c.listen +
                                   " (socket dir: /nonexistent/)");
    EXPECT_EQ(message(log[1]), c.failure);
  }
  ::close(holder);
}

// ":port" has no host; after the program listens, a connect to the IPv6 loopback on the same port
// shows whether it also took that family, and hosts without IPv6 loopback skip the check.
TEST(ExporterListen, EmptyHostListensOnBothFamilies) {
  uint16_t port = freePort();
  // Appended rather than "literal" + string: g++ 12 warns falsely (-Wrestrict) on that at -O3.
  std::string listen = ":";
  listen += std::to_string(port);
  Exporter p({"-listen", listen, "-ceph-socket-dir", "/nonexistent"});
  ASSERT_TRUE(p.waitListening(port)) << p.err();
  int fd6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sa6{};
  sa6.sin6_family = AF_INET6;
  sa6.sin6_port = htons(port);
  sa6.sin6_addr = in6addr_loopback;
  // A successful connect means something accepts on ::1 at that port.
  bool v6 = ::connect(fd6, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6) == 0;
  ::close(fd6);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_TRUE(p.running());
}

// One program serves every test of this suite: it starts once before the first test and stops
// after the last, so tests here must not depend on each other's order beyond what the shared
// process keeps.
class Served : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The socket directory is empty, so these tests see no OSD families.
    serving_ = new Serving(startServing({"-ceph-socket-dir", dir_->path()}));
  }
  // The program is stopped before its socket directory is removed.
  static void TearDownTestSuite() {
    delete serving_;
    delete dir_;
  }
  static uint16_t port() { return serving_->port; }

  static TempDir* dir_;
  static Serving* serving_;
};
// Both stay null until SetUpTestSuite runs.
TempDir* Served::dir_ = nullptr;
Serving* Served::serving_ = nullptr;

// Any method on any path other than the exact "/metrics" and "/debug/vars" gets the landing page
// with 200: trailing slashes, other letter case, query strings and an absolute-form target all
// fall through to it.
TEST_F(Served, EveryOtherPathGetsTheLandingPage) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET", "/"},          {"GET", "/no/such/page?x=1"},
      {"POST", "/metrics/"}, {"POST", "/debug/vars"},
      {"GET", "/METRICS"},   {"GET", "/debug/vars/"},
      {"DELETE", "/"},       {"GET", "http://example.org/elsewhere"},
  };
  for (const auto& [method, target] : cases) {
    Response r = request(port(), method, target);
    EXPECT_EQ(r.status, 200) << method << " " << target;
    EXPECT_EQ(r.header("Content-Type"), htmlType) << method << " " << target;
    EXPECT_EQ(r.body, landing()) << method << " " << target;
  }
}

TEST_F(Served, NonCanonicalPathsAreRedirected) {
  struct Case {
    std::string method, target, location, body;
    bool html;
  };
  // Paths with "//", "." or ".." go back as a 307 to the cleaned path with the query kept; GET
  // bodies hold a link with "&" escaped as "&amp;", HEAD gets the HTML type with no body, and POST
  // gets neither type nor body.
  const Case cases[] = {
      {"GET", "//metrics?a=1&b=2", "/metrics?a=1&b=2",
       "<a href=\"/metrics?a=1&amp;b=2\">Temporary Redirect</a>.\n\n", true},
      {"GET", "/x/../metrics", "/metrics", "<a href=\"/metrics\">Temporary Redirect</a>.\n\n",
       true},
      {"GET", "/debug/./vars/", "/debug/vars/",
       "<a href=\"/debug/vars/\">Temporary Redirect</a>.\n\n", true},
      {"HEAD", "//", "/", "", true},
      {"POST", "//metrics", "/metrics", "", false},
      // Browsers read "/\\host" as "//host": the backslash goes escaped.
      {"GET", "/./\\evil.com", "/%5Cevil.com",
       "<a href=\"/%5Cevil.com\">Temporary Redirect</a>.\n\n", true},
      {"GET", "//\\evil.com/x?y", "/%5Cevil.com/x?y",
       "<a href=\"/%5Cevil.com/x?y\">Temporary Redirect</a>.\n\n", true},
      {"GET", "/.//evil.com", "/evil.com", "<a href=\"/evil.com\">Temporary Redirect</a>.\n\n",
       true},
  };
  for (const auto& c : cases) {
    Response r = request(port(), c.method, c.target);
    EXPECT_EQ(r.status, 307) << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
    // The tests expect "<absent>" for a header the answer lacks.
    EXPECT_EQ(r.header("Content-Type"), c.html ? htmlType : "<absent>") << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

// HEAD answers carry the headers a GET would, length and gzip encoding included, yet no body
// bytes; the third request on the same connection checks that.
TEST_F(Served, HeadGetsHeadersOnlyAndTheConnectionStaysUsable) {
  HttpConn c(port());
  c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  // read(true) is the form used for the answers to HEAD.
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Content-Length still gives the landing page's size although no body follows.
  EXPECT_EQ(head->header("Content-Length"), std::to_string(landing().size()));
  c.send("HEAD /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
  auto metricsHead = c.read(true);
  ASSERT_TRUE(metricsHead);
  EXPECT_EQ(metricsHead->status, 200);
  EXPECT_EQ(metricsHead->header("Content-Type"), textType);
  EXPECT_EQ(metricsHead->header("Content-Encoding"), "gzip");
  // Had either answer carried a body, this answer would be read from its bytes.
  c.send("GET /debug/vars HTTP/1.1\r\nHost: x\r\n\r\n");
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(Served, KeepAliveAndHttp10) {
  {
    HttpConn c(port());
    // Two pipelined requests in one send must come back as two answers in order.
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    auto a = c.read(), b = c.read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, landing());
    EXPECT_EQ(b->status, 200);
    // Over HTTP/1.1 the metrics answer is sent in chunks.
    EXPECT_EQ(b->header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(c.readable(50));  // still open, nothing more
  }
  {
    HttpConn c(port());
    c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header("Connection"), "keep-alive");
    // An HTTP/1.0 request without "Connection: keep-alive" ends the connection after its answer.
    c.send("GET / HTTP/1.0\r\n\r\n");
    auto b = c.read();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body, landing());
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // No chunks in HTTP/1.0: the body runs to the end of the connection.
    HttpConn c(port());
    c.send("GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Transfer-Encoding"), "<absent>");
    EXPECT_EQ(r->header("Content-Length"), "<absent>");
    // With neither chunks nor a length the body ends only when the server closes; finding a known
    // family line shows the whole body arrived.
    EXPECT_TRUE(has(r->body, "# TYPE promhttp_metric_handler_requests_total counter\n"));
  }
}

// Request bodies, whether sized by Content-Length or chunked, are read and dropped, so the next
// pipelined request still parses and both get the landing page.
TEST_F(Served, RequestBodiesAreReadAndDropped) {
  HttpConn c(port());
  c.send("POST /metrics/ HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  c.send("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, landing());
  }
  // A client that waits for the go-ahead gets it.
  c.send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  auto go = c.read();
  ASSERT_TRUE(go);
  // The interim 100 answer is read as its own response before the final 200.
  EXPECT_EQ(go->status, 100);
  c.send("xyz");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Each oversized or malformed request gets its error status, "Connection: close" and a closed
// connection.
TEST_F(Served, OversizedRequestsAreRefusedAndClosed) {
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 100, 'a') + "\r\n\r\n",
       431},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, 'b'),
       413},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("1E8480\r\n") + std::string(2000000, 'c') + "\r\n0\r\n\r\n",
       413},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: nine\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    HttpConn conn(port());
    conn.send(c.request);
    auto r = conn.read();
    ASSERT_TRUE(r) << c.status;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
  // Headers up to the limit are fine, also with long values in the fields that count.
  Response fine = request(port(), "GET", "/metrics",
                          {"X-Big: " + std::string((1 << 20) - 200000, 'a'),
                           "Accept-Encoding: " + std::string(100000, ' ') + "gzip"});
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.header("Content-Encoding"), "gzip");
}

// An HTTP/1.1 request without Host gets 400, a transfer coding other than chunked alone gets 501,
// and chunked given twice gets 400; each answer closes the connection.
TEST_F(Served, MissingHostAndUnknownTransferCodingsAreRefusedAndClosed) {
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
      // Read as having no body, the body would be served as a second request.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       501},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      // Twice chunked is not a request at all.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked"
       "\r\n\r\n0\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    HttpConn conn(port());
    conn.send(c.request);
    auto r = conn.read();
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->header("Connection"), "close") << c.request;
    EXPECT_TRUE(conn.closedByPeer()) << c.request;
  }
  // HTTP/1.0 needs no Host, and chunked alone, in any letter case, is read as before.
  HttpConn old(port());
  old.send("GET / HTTP/1.0\r\n\r\n");
  auto r = old.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  HttpConn chunked(port());
  chunked.send(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\na\r\n0\r\n\r\n");
  r = chunked.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(Served, MetricsFormatsAndCompression) {
  Response text = request(port(), "GET", "/metrics");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.header("Content-Type"), textType);
  EXPECT_EQ(text.header("Content-Encoding"), "<absent>");
  auto names = familyNames(text.body);
  // Families appear in byte-wise order of their names.
  EXPECT_TRUE(std::ranges::is_sorted(names));
  EXPECT_TRUE(std::ranges::find(names, "process_cpu_seconds_total") != names.end());

  Response gz = request(port(), "GET", "/metrics", {"Accept-Encoding: gzip, deflate"});
  EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
  // The gzip body unpacks to the same families in the same order, so compression changes only the
  // encoding.
  EXPECT_EQ(familyNames(gunzip(gz.body)), names);

  // Prometheus's own Accept header when it prefers protobuf; the choice of format itself is
  // tested on the negotiation alone.
  Response pb = request(port(), "GET", "/metrics",
                        {"Accept: application/vnd.google.protobuf;"
                         "proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
                         "text/plain;version=0.0.4;q=0.3",
                         "Accept-Encoding: gzip"});
  EXPECT_EQ(pb.header("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");
  EXPECT_EQ(pb.header("Content-Encoding"), "gzip");
  EXPECT_EQ(delimitedFamilyNames(gunzip(pb.body)), names);
}

// With no OSD sockets only the handler's own families appear: in-flight is 1, counting this
// request, and every code's total is 0, since no earlier metrics answer has finished.
TEST(ExporterMetrics, FirstScrapeWithoutOsdsHasOnlyBuiltInFamilies) {
  TempDir empty;
  Serving s = startServing({"-ceph-socket-dir", empty.path()});
  Response r = request(s.port, "GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(has(r.body, "\npromhttp_metric_handler_requests_in_flight 1\n"));
  for (const char* code : {"200", "500", "503"}) {
    EXPECT_TRUE(has(
        r.body, std::string("\npromhttp_metric_handler_requests_total{code=\"") + code + "\"} 0\n"))
        << code;
  }
  // Not even a scrape-success family appears while no OSD is found.
  EXPECT_FALSE(has(r.body, "ceph_osd")) << r.body;
}

TEST(ExporterPages, DebugVarsRepeatsTheArgumentVector) {
  // An argument that needs escaping, as a socket directory nobody has.
  Serving s = startServing({"-ceph-socket-dir", "/nonexistent/<a \"b\">"});
  Response r = request(s.port, "GET", "/debug/vars");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  std::string cmdline = "[\"" + s.proc->argv()[0] +
                        "\",\"-listen\",\"127.0.0.1:" + std::to_string(s.port) +
                        "\",\"-ceph-socket-dir\",\"/nonexistent/\\u003ca \\\"b\\\"\\u003e\"]";
  // {\n"cmdline": [...],\n"memstats": {...}\n}\n
  std::string_view body = r.body;
  // The body is cut into the fixed head, the cmdline array, and the memstats object up to the
  // fixed tail.
  std::string_view head = "{\n\"cmdline\": ", mid = ",\n\"memstats\": {", tail = "}\n}\n";
  ASSERT_TRUE(body.starts_with(head) && body.ends_with(tail)) << r.body;
  size_t at = body.find(mid);
  ASSERT_NE(at, std::string_view::npos) << r.body;
  EXPECT_EQ(body.substr(head.size(), at - head.size()), cmdline);
  std::string_view mem = body.substr(at + mid.size());
  // `mem` ends with "}\n}\n", so its first newline sitting three bytes before the end means the
  // memstats object has no line break inside it.
  EXPECT_EQ(mem.find('\n'), mem.size() - 3) << "memstats on one line";
  EXPECT_TRUE(mem.starts_with("\"arena\":")) << r.body;
}

// Each test gets its own directory and fake OSDs; unique_ptr keeps every FakeOsd at a fixed
// address while the vector grows, and all of them last until the test ends.
class WithOsds : public ::testing::Test {
 protected:
  // An OSD answering from the recorded answers of osd.0 under `name`.
  void addOsd(const std::string& name) {
    auto osd = std::make_unique<FakeOsd>(dir_ / name);
    osd->serveOsd(readTestdata("osd/osd.0.perf_histogram_dump.json"),
                  readTestdata("osd/osd.0.perf_dump.json"));
    osds_.push_back(std::move(osd));
  }
  TempDir dir_;
  std::vector<std::unique_ptr<FakeOsd>> osds_;
};

// "osd.10" sorts before "osd.2" byte-wise because '1' < '2', so for every ceph_osd_ family the
// first osd.10 sample must come before the first osd.2 sample.
TEST_F(WithOsds, OsdFamiliesListOsdsInByteOrder) {
  addOsd("ceph-osd.2.asok");
  addOsd("ceph-osd.10.asok");
  Serving s = startServing({"-ceph-socket-dir", dir_.path()});
  Response r = request(s.port, "GET", "/metrics");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string host = "host=\"" + localHostname() + "\"";
  int osdFamilies = 0;
  for (const auto& name : familyNames(r.body)) {
    if (!name.starts_with("ceph_osd_")) continue;
    ++osdFamilies;
    size_t at10 = r.body.find(name + "{ceph_daemon=\"osd.10\"," + host);
    // Histogram families have no plain sample line; their first "_bucket" line marks where that
    // OSD's samples begin.
    if (at10 == std::string::npos) at10 = r.body.find(name + "_bucket{ceph_daemon=\"osd.10\"");
    size_t at2 = r.body.find(name + "{ceph_daemon=\"osd.2\"," + host);
    if (at2 == std::string::npos) at2 = r.body.find(name + "_bucket{ceph_daemon=\"osd.2\"");
    ASSERT_NE(at10, std::string::npos) << name;
    ASSERT_NE(at2, std::string::npos) << name;
    EXPECT_LT(at10, at2) << name;
  }
  // The recorded answers of osd.0 give 31 OSD families.
  EXPECT_EQ(osdFamilies, 31);
  EXPECT_TRUE(has(r.body, "ceph_osd_perf_scrape_success{ceph_daemon=\"osd.2\"," + host + "} 1\n"));
}

// Both file names give OSD number 4, and that clash fails the whole answer: a plain-text 500 with
// nosniff, no gzip though gzip was accepted, and no family at all.
TEST_F(WithOsds, SameOsdNumberTwiceFailsTheWholeAnswer) {
  addOsd("ceph-osd.4.asok");
  addOsd("ceph-osd.x.ceph-osd.4.asok");
  Serving s = startServing({"-ceph-socket-dir", dir_.path()});
  Response r = request(s.port, "GET", "/metrics", {"Accept-Encoding: gzip"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Content-Encoding"), "<absent>");
  EXPECT_TRUE(r.body.starts_with("An error has occurred while serving metrics:\n\n"));
  EXPECT_TRUE(has(r.body, " error(s) occurred:\n* ")) << r.body;
  EXPECT_TRUE(r.body.ends_with("\n"));
  EXPECT_FALSE(has(r.body, "# TYPE"));
}

// The program runs under a chosen host name in its own UTS namespace: a name that is not valid
// UTF-8 is mended once, logged once with the bad byte escaped, used as the label, and HTML-escaped
// on the page; an empty name becomes "unknown" without a log line.
TEST(ExporterHost, OddHostNamesAreMendedOnceAndEscapedOnThePage) {
  struct Case {
    std::string hostname;
    std::string label;    // the host label and the name as used
    std::string onPage;   // as the landing page shows it
    std::string logLine;  // the one log line before the start line, if any
  };
  const Case cases[] = {
      {"node-1", "node-1", "node-1", ""},
      {"a<b>\xff", "a<b>\xef\xbf\xbd", "a&lt;b&gt;\xef\xbf\xbd",
       "host name \"a<b>\\xff\" is not valid UTF-8; using \"a<b>\xef\xbf\xbd\""},
      {"", "unknown", "unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    FakeOsd osd(dir / "ceph-osd.7.asok");
    osd.serveOsd(readTestdata("osd/osd.0.perf_histogram_dump.json"),
                 readTestdata("osd/osd.0.perf_dump.json"));
    Serving s = startServing({"-ceph-socket-dir", dir.path()}, &c.hostname);
    ASSERT_TRUE(s.proc);
    // A port of 0 marks a host where the namespace could not be made, so the case is skipped
    // there.
    if (s.port == 0) {
      GTEST_SKIP() << "no right to make a UTS namespace here";
    }

    Response page = request(s.port, "GET", "/");
    EXPECT_TRUE(has(page.body, "<p>Host: " + c.onPage + "</p>")) << page.body;
    Response m = request(s.port, "GET", "/metrics");
    EXPECT_EQ(m.status, 200) << m.body;
    EXPECT_TRUE(has(
        m.body, "ceph_osd_perf_scrape_success{ceph_daemon=\"osd.7\",host=\"" + c.label + "\"} 1\n"))
        << m.body;
    auto log = lines(s.proc->err());
    // Only the start line is logged, plus one line before it when the name had to be mended.
    ASSERT_EQ(log.size(), c.logLine.empty() ? 1u : 2u) << s.proc->err();
    if (!c.logLine.empty()) {
      EXPECT_EQ(message(log[0]), c.logLine);
    }
  }
}

// The open descriptors are counted and the limit set two above, so of four waiting connections
// some cannot be accepted; the program must log its retry pauses, recover once connections close,
// and do so in two separate episodes.
TEST(ExporterAccept, RunningOutOfDescriptorsPausesAndRecovers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors of their own for their checks (UBSan's vptr check
  // opens a pipe), so a process without any left reports faults that are not there.
  GTEST_SKIP() << "not meaningful in a sanitizer build";
#endif
  TempDir empty;
  Serving s = startServing({"-ceph-socket-dir", empty.path()});
  ASSERT_TRUE(s.proc);
  // Room for two more descriptors: the third waiting connection cannot be accepted.
  namespace fs = std::filesystem;
  // Counts the entries of /proc/<pid>/fd, the program's open descriptors at this moment; the
  // iterator is opened by the test process and adds none to that count.
  auto fds = std::distance(fs::directory_iterator("/proc/" + std::to_string(s.proc->pid()) + "/fd"),
                           fs::directory_iterator());
  // Soft and hard limits are both set to that count plus two.
  rlimit lim{static_cast<rlim_t>(fds + 2), static_cast<rlim_t>(fds + 2)};
  ASSERT_EQ(::prlimit(s.proc->pid(), RLIMIT_NOFILE, &lim, nullptr), 0);

  std::string retry = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(s.port) +
                      ": accept4: too many open files; retrying in ";
  for (int episode = 1; episode <= 2; ++episode) {
    std::vector<std::unique_ptr<HttpConn>> conns;
    for (int i = 0; i < 4; ++i) conns.push_back(std::make_unique<HttpConn>(s.port));
    // A 10ms pause follows only a 5ms one, so finding it shows a retry run under way; the episode
    // number goes along with it.
    ASSERT_TRUE(s.proc->waitForLog(retry + "10ms", episode)) << s.proc->err();
    conns.clear();  // their sessions end, which frees descriptors
    Response r = request(s.port, "GET", "/");
    EXPECT_EQ(r.status, 200);
  }
  // Each episode starts again at 5ms and doubles.
  std::vector<std::string> pauses;
  for (const auto& l : lines(s.proc->err())) {
    if (size_t at = l.find(retry); at != std::string::npos) {
      pauses.push_back(l.substr(at + retry.size()));
    }
  }
  ASSERT_GE(pauses.size(), 4u);
  const std::vector<std::string> doubling = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                             "160ms", "320ms", "640ms", "1s"};
  int starts = 0;
  size_t step = 0;
  // A pause of 5ms starts a new run, any other moves one step up the doubling list: pauses "5ms,
  // 10ms, 20ms, 5ms, 10ms" give steps 0, 1, 2, 0, 1 and two starts.
  for (const auto& p : pauses) {
    if (p == "5ms") {
      ++starts;
      step = 0;
    } else {
      ++step;
    }
    // Steps past the end of the list stay at "1s", the cap.
    EXPECT_EQ(p, doubling[std::min(step, doubling.size() - 1)]);
  }
  // A connection closed by the test may still hold its descriptor when the next is accepted,
  // which starts one more run.
  EXPECT_GE(starts, 2);
  EXPECT_TRUE(s.proc->running());
}

// A file name holding a newline, a carriage return and a control byte must be written escaped as
// \n, \r and \x01, so the scrape failure stays one log line with its time stamp.
TEST(ExporterLog, OutsideTextStaysOnOneLine) {
  TempDir dir;
  // A file name that would forge a second log line; not a socket, so the scrape fails and the
  // failure names it.
  std::string name = "ceph-osd.\n2026-01-01 00:00:00 forged\r\x01 ceph-osd.7.asok";
  { std::ofstream(dir / name) << "x"; }
  // Makes sure the filesystem took the name before relying on it.
  ASSERT_TRUE(std::filesystem::exists(dir / name));
  Serving s = startServing({"-ceph-socket-dir", dir.path()});
  ASSERT_TRUE(s.proc);
  Response r = request(s.port, "GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(s.proc->waitForLog("scrape osd.7 failed: ")) << s.proc->err();
  auto log = lines(s.proc->err());
  ASSERT_EQ(log.size(), 2u) << s.proc->err();
  // message() fails the test for any line without the stamp, which a forged second line would
  // lack.
  for (const auto& l : log) message(l);  // every line carries its time stamp
  EXPECT_TRUE(has(log[1], "/ceph-osd.\\n2026-01-01 00:00:00 forged\\r\\x01 ceph-osd.7.asok: "))
      << log[1];
}

// With standard error unusable, every scrape's failed log write must neither fail the answer nor
// stop the process: each of three scrapes still gets 200 with osd.3's scrape-success line.
TEST(ExporterLog, AClosedStandardErrorDoesNotStopServing) {
  TempDir dir;
  { std::ofstream(dir / "ceph-osd.3.asok") << "x"; }  // every scrape logs its failure
  Launch launch;
  launch.brokenStderr = true;
  Serving s = startServing({"-ceph-socket-dir", dir.path()}, launch);
  ASSERT_TRUE(s.proc);
  for (int i = 0; i < 3; ++i) {
    Response r = request(s.port, "GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "ceph_osd_perf_scrape_success{ceph_daemon=\"osd.3\""));
  }
  EXPECT_TRUE(s.proc->running());
}

}  // namespace
}  // namespace kelvo::test
