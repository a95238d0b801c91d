// The real program with a web configuration: TLS versions and suites, client certificates,
// basic authentication, plain HTTP on the TLS port, certificate rotation, start-up refusals and
// socket activation. The certificates come from make-test-pki; the TLS client is curl.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_harness.h"
#include "pki.h"

namespace kelvo::test {
namespace {

// htpasswd -nbBC 4 "" s3cret
constexpr std::string_view kHash = "$2y$04$y89keZnNeWW/ZtwkvoWiPegCaTuWQdwK4YlMphI/.govZxkKwTOta";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".new";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct Fetched {
  int exit = -1;   // curl's exit status: 0, or 35 (handshake), 56 (receive) and the like
  int status = 0;  // the HTTP status, 0 without an answer
  std::string headers;
  std::string body;

  bool hasHeader(const std::string& line) const {
    return headers.find(line + "\r\n") != std::string::npos;
  }
};

// curl with `args` against `url`; the server's certificate is checked against the test CA.
Fetched curl(const std::string& url, const std::vector<std::string>& args = {}) {
  TempDir dir;
  std::string cmd = "curl -sS --max-time 30 --cacert " + shellQuote(pkiDir() + "/ca.pem") +
                    " -D " + shellQuote(dir / "h") + " -o " + shellQuote(dir / "b") +
                    " -w '%{http_code}'";
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on " " + string at -O3.
  for (const std::string& a : args) {
    cmd += ' ';
    cmd += shellQuote(a);
  }
  cmd += ' ';
  cmd += shellQuote(url);
  cmd += " >";
  cmd += shellQuote(dir / "code");
  cmd += " 2>";
  cmd += shellQuote(dir / "err");
  int rc = std::system(cmd.c_str());
  Fetched f;
  f.exit = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  f.status = std::atoi(slurp(dir / "code").c_str());
  f.headers = slurp(dir / "h");
  f.body = slurp(dir / "b");
  return f;
}

std::vector<std::string> clientCert(std::string_view name) {
  const std::string d = pkiDir();
  return {"--cert", d + "/" + std::string(name) + ".pem", "--key",
          d + "/" + std::string(name) + ".key"};
}

std::string https(uint16_t port, std::string_view path = "/metrics") {
  return "https://localhost:" + std::to_string(port) + std::string(path);
}

// The subject of the certificate the server presents, as openssl prints it.
std::string servedSubject(uint16_t port) {
  TempDir dir;
  std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                    " -servername localhost </dev/null 2>/dev/null | openssl x509 -noout -subject >" +
                    shellQuote(dir / "s") + " 2>/dev/null";
  // A failed handshake leaves the file empty, which is the answer then.
  (void)!std::system(cmd.c_str());
  std::string s = slurp(dir / "s");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The exporter serving with `config` as its web configuration file (in `dir`).
Serving serveWith(const TempDir& dir, const std::string& config, std::vector<std::string> more = {}) {
  std::string path = dir / "web.yml";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << config;
  std::vector<std::string> flags = {"-ceph-socket-dir", dir.path(), "-web.config.file", path};
  flags.insert(flags.end(), more.begin(), more.end());
  Serving s = startServing(flags);
  EXPECT_NE(s.port, 0) << (s.proc ? s.proc->err() : "");
  return s;
}

std::string tlsConfig(const std::string& extra = "") {
  const std::string d = pkiDir();
  return "tls_server_config:\n  cert_file: " + d + "/server.pem\n  key_file: " + d +
         "/server.key\n" + extra;
}

TEST(TlsServing, VersionsAndCipherSuites) {
  TempDir dir;
  {
    Serving s = serveWith(dir, tlsConfig("  min_version: TLS13\n"));
    EXPECT_EQ(curl(https(s.port), {"--tlsv1.3"}).status, 200);
    Fetched old = curl(https(s.port), {"--tlsv1.2", "--tls-max", "1.2"});
    EXPECT_EQ(old.status, 0);
    EXPECT_EQ(old.exit, 35) << "a handshake failure";
  }
  {
    Serving s = serveWith(dir, tlsConfig("  max_version: TLS12\n  cipher_suites:\n"
                                         "    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\n"));
    EXPECT_EQ(curl(https(s.port), {"--tlsv1.2", "--tls-max", "1.2"}).status, 200);
    EXPECT_EQ(curl(https(s.port), {"--tlsv1.3"}).exit, 35);
    EXPECT_EQ(curl(https(s.port), {"--ciphers", "ECDHE-ECDSA-AES256-GCM-SHA384"}).status, 200);
    EXPECT_EQ(curl(https(s.port), {"--ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256"}).exit, 35)
        << "a suite left out of cipher_suites";
  }
  {
    Serving s = serveWith(dir, tlsConfig("  curve_preferences: [CurveP384]\n"));
    EXPECT_EQ(curl(https(s.port), {"--curves", "P-384"}).status, 200);
    EXPECT_EQ(curl(https(s.port), {"--curves", "X25519"}).exit, 35) << "a curve left out";
  }
}

TEST(TlsServing, ClientCertificates) {
  TempDir dir;
  const std::string d = pkiDir();
  {
    Serving s = serveWith(dir, tlsConfig("  client_auth_type: RequireAndVerifyClientCert\n"
                                         "  client_ca_file: " + d + "/ca.pem\n"
                                         "  client_allowed_sans: [scraper.example]\n"));
    EXPECT_EQ(curl(https(s.port), clientCert("client")).status, 200);
    EXPECT_EQ(curl(https(s.port)).status, 0) << "no certificate";
    EXPECT_EQ(curl(https(s.port), clientCert("rogue")).status, 0) << "an authority not trusted";
    EXPECT_EQ(curl(https(s.port), clientCert("intruder")).status, 0) << "a name not allowed";
    // Refused clients cost only their own connections.
    EXPECT_EQ(curl(https(s.port, "/"), clientCert("client")).status, 200);
    EXPECT_TRUE(s.proc->running());
  }
  {
    // Any certificate, but it must carry an allowed name: the URI one here.
    Serving s = serveWith(dir, tlsConfig("  client_auth_type: RequireAnyClientCert\n"
                                         "  client_allowed_sans: [\"spiffe://kelvo/prometheus\"]\n"));
    EXPECT_EQ(curl(https(s.port), clientCert("client")).status, 200);
    EXPECT_EQ(curl(https(s.port), clientCert("rogue")).status, 0);
    EXPECT_EQ(curl(https(s.port)).status, 0);
  }
  {
    Serving s = serveWith(dir, tlsConfig("  client_auth_type: VerifyClientCertIfGiven\n"
                                         "  client_ca_file: " + d + "/ca.pem\n"));
    EXPECT_EQ(curl(https(s.port)).status, 200) << "none given";
    EXPECT_EQ(curl(https(s.port), clientCert("intruder")).status, 200);
    EXPECT_EQ(curl(https(s.port), clientCert("rogue")).status, 0) << "given, and not verified";
  }
}

// Every path is behind the same authentication; a refused request gathers nothing.
TEST(TlsServing, BasicAuthentication) {
  TempDir dir;
  Serving s = serveWith(dir, tlsConfig("http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
                                       "basic_auth_users:\n  prometheus: " + std::string(kHash) + "\n"));
  const std::vector<std::string> right = {"-u", "prometheus:s3cret"};
  for (std::string path : {"/metrics", "/", "/debug/vars", "//metrics", "/metrics/"}) {
    for (const auto& creds : std::vector<std::vector<std::string>>{
             {}, {"-u", "prometheus:wrong"}, {"-u", "nobody:s3cret"}, {"-u", "prometheus:"}}) {
      Fetched f = curl(https(s.port, path), creds);
      EXPECT_EQ(f.status, 401) << path << " " << ::testing::PrintToString(creds);
      EXPECT_TRUE(f.hasHeader("WWW-Authenticate: Basic")) << f.headers;
      EXPECT_TRUE(f.hasHeader("X-Frame-Options: deny")) << f.headers;
      EXPECT_EQ(f.body, "Unauthorized\n");
    }
  }
  EXPECT_EQ(curl(https(s.port, "//metrics"), right).status, 307);
  Fetched landing = curl(https(s.port, "/"), right);
  EXPECT_EQ(landing.status, 200);
  EXPECT_TRUE(landing.hasHeader("X-Frame-Options: deny")) << landing.headers;
  Fetched metrics = curl(https(s.port), right);
  ASSERT_EQ(metrics.status, 200);
  // Twenty refused requests for /metrics came before: none of them reached the endpoint.
  EXPECT_NE(metrics.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 0\n"),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("promhttp_metric_handler_requests_in_flight 1\n"), std::string::npos);
  // A kept-alive connection asks twice with the cached verdict.
  Fetched twice = curl(https(s.port), {"-u", "prometheus:s3cret", "--next", "-u", "prometheus:s3cret",
                                       https(s.port, "/")});
  EXPECT_EQ(twice.status, 200);
}

TEST(TlsServing, BasicAuthenticationWithoutTls) {
  TempDir dir;
  Serving s = serveWith(dir, "basic_auth_users:\n  prometheus: " + std::string(kHash) + "\n");
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/metrics";
  EXPECT_EQ(curl(url).status, 401);
  EXPECT_EQ(curl(url, {"-u", "prometheus:s3cret"}).status, 200);
  EXPECT_EQ(curl(https(s.port)).exit, 35) << "no TLS on this port";
}

// Sends `bytes` on a connection of its own; true when the server then closes it, whatever it
// sent before (a TLS alert).
bool closedAfter(uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  bool closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) break;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
  }
  ::close(fd);
  return closed;
}

TEST(TlsServing, PlainHttpAndBrokenHandshakesCostTheirConnection) {
  TempDir dir;
  Serving s = serveWith(dir, tlsConfig());
  {
    HttpConn conn(s.port);
    ASSERT_TRUE(conn.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "Client sent an HTTP request to an HTTPS server.\n");
    EXPECT_TRUE(conn.closedByPeer());
  }
  // A TLS handshake record holding a message of no known type gets an alert, then the end.
  EXPECT_TRUE(closedAfter(s.port, std::string("\x16\x03\x01\x00\x04\xff\x00\x00\x00", 9)));
  // Bytes that are neither TLS nor HTTP.
  EXPECT_TRUE(closedAfter(s.port, std::string("\x00\x01\x02\x03", 4)));
  EXPECT_EQ(curl(https(s.port)).status, 200);
  // A client that connects and says nothing is closed when the handshake's time (10 s) is up.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedAfter(s.port, ""));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(s.proc->running());
}

TEST(TlsServing, CertificateRotationWhileRunning) {
  TempDir dir;
  const std::string d = pkiDir();
  writeFile(dir / "cert.pem", slurp(d + "/server.pem"));
  writeFile(dir / "key.pem", slurp(d + "/server.key"));
  Serving s = serveWith(dir, "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n");
  EXPECT_EQ(servedSubject(s.port), "subject=CN = kelvo-test-server");
  // Half a rotation: the new certificate without its key is not taken.
  writeFile(dir / "cert.pem", slurp(d + "/server2.pem"));
  EXPECT_EQ(curl(https(s.port)).status, 200);
  EXPECT_TRUE(s.proc->waitForLog("keeping the previous configuration: key_file"));
  EXPECT_EQ(servedSubject(s.port), "subject=CN = kelvo-test-server");
  writeFile(dir / "key.pem", slurp(d + "/server2.key"));
  EXPECT_EQ(servedSubject(s.port), "subject=CN = kelvo-test-server-2");
  EXPECT_EQ(curl(https(s.port)).status, 200);
  EXPECT_TRUE(s.proc->waitForLog("web.yml: reloaded"));
  // A file that does not parse keeps the configuration in force.
  writeFile(dir / "web.yml", "tls_server_config: [\n");
  EXPECT_EQ(curl(https(s.port)).status, 200);
  EXPECT_TRUE(s.proc->waitForLog("keeping the previous configuration: yaml: line 2"));
  EXPECT_TRUE(s.proc->running());
}

// One log line saying what is wrong, and exit status 1, before anything is served.
TEST(TlsServing, RefusedAtStartUp) {
  const std::string d = pkiDir();
  struct Case {
    std::string config;
    std::string line;
  };
  const Case cases[] = {
      {"tls_server_config:\n  cert_fil: x\n", ": line 2: unknown key \"cert_fil\" in tls_server_config"},
      {"tls_server_config:\n  cert_file: " + d + "/none.pem\n  key_file: " + d + "/server.key\n",
       ": cert_file: open " + d + "/none.pem: No such file or directory"},
      {"tls_server_config:\n  cert_file: " + d + "/server.pem\n  key_file: " + d + "/stray.key\n",
       ": key_file " + d + "/stray.key does not match the certificate in cert_file " + d + "/server.pem"},
      {"basic_auth_users:\n  u: plain\n",
       ": line 2: basic_auth_users: the hash of user \"u\" is not a bcrypt hash ($2y$, $2a$ or $2b$)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir / "web.yml";
    std::ofstream(path) << c.config;
    Exporter e({"-listen", "127.0.0.1:0", "-web.config.file", path});
    EXPECT_EQ(e.wait(), 1) << c.config;
    std::string err = e.err();
    ASSERT_GE(err.size(), 20u);
    EXPECT_EQ(err.substr(20), "web config " + path + c.line + "\n") << "one line, nothing else";
  }
  Exporter missing({"-listen", "127.0.0.1:0", "-web.config.file", "/nonexistent/web.yml"});
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_NE(missing.err().find("web config /nonexistent/web.yml: open /nonexistent/web.yml: No such file"),
            std::string::npos);
}

// The program started the systemd way: a listening socket as descriptor 3, LISTEN_FDS=1 and
// LISTEN_PID naming the process.
class Activated {
 public:
  explicit Activated(std::vector<std::string> args) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    std::string errPath = dir_ / "stderr";
    args.insert(args.begin(), KELVO_EXPORTER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      if (listener_ != 3) {
        ::dup2(listener_, 3);
        ::close(listener_);
      }
      char pid[32];
      std::snprintf(pid, sizeof pid, "%d", static_cast<int>(::getpid()));
      ::setenv("LISTEN_PID", pid, 1);
      ::setenv("LISTEN_FDS", "1", 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(listener_);
  }
  ~Activated() {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  std::string err() const { return slurp(dir_ / "stderr"); }

  uint16_t port = 0;

 private:
  TempDir dir_;
  int listener_ = -1;
  pid_t pid_ = -1;
};

TEST(SystemdSocket, ServesThePassedSocket) {
  TempDir dir;
  {
    // -listen names a port nobody serves: the passed socket is used instead.
    Activated a({"-web.systemd-socket", "-listen", "127.0.0.1:1", "-ceph-socket-dir", dir.path()});
    Response r = request(a.port, "GET", "/metrics");
    EXPECT_EQ(r.status, 200) << a.err();
    EXPECT_NE(a.err().find("listening on the systemd socket (socket dir: "), std::string::npos) << a.err();
  }
  {
    std::string path = dir / "web.yml";
    std::ofstream(path) << tlsConfig("basic_auth_users:\n  prometheus: " + std::string(kHash) + "\n");
    Activated a({"-web.systemd-socket", "-web.config.file", path, "-ceph-socket-dir", dir.path()});
    EXPECT_EQ(curl(https(a.port), {"-u", "prometheus:s3cret"}).status, 200) << a.err();
    EXPECT_EQ(curl(https(a.port)).status, 401);
  }
  // Started by hand, without a socket from systemd.
  Exporter e({"-web.systemd-socket"});
  EXPECT_EQ(e.wait(), 1);
  EXPECT_NE(e.err().find("listen: systemd passed no socket (LISTEN_FDS is not set)"), std::string::npos)
      << e.err();
}

}  // namespace
}  // namespace kelvo::test
