/*
 * Tests the web configuration from text to running server: parseWebConfig reads YAML text against
 * a base directory, loadActiveConfig reads a file and also opens the certificate and key files it
 * names, and LiveConfig watches the file and hands out the configuration in force. Cases stand
 * `$D` for the test authority's directory from pkiDir and substitute it in both the input and the
 * expected message, so each expectation is exact text. Files are written with writeFile so that a
 * reader sees either the old or the new content. The reload test depends on order: open first,
 * then each current() call takes any change on disk, or refuses it with one log line.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "support/log_capture.h"
#include "pki.h"
#include "web/config.h"
#include "web/live_config.h"
#include "web/tls.h"

namespace kelvo::web {
namespace {

using test::pkiDir;

// Each search resumes after the inserted text, so a replacement that itself contains `from` is not
// rescanned; for example, "$D/a $D/b" with "/p" gives "/p/a /p/b".
std::string replaceAll(std::string s, std::string_view from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

void writeFile(const std::string& path, const std::string& text) {
  // Written beside and renamed, as an operator's tools do, so a reader never sees half a file.
  std::string tmp = path + ".new";
  // The unnamed stream is flushed and closed at the end of this statement, before the rename, so
  // the renamed file is complete.
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
  // On one file system rename replaces `path` in one step, which is what lets LiveConfig never
  // read a half-written file; a fatal assertion here ends only this helper, not the calling test.
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
}

// A complete file with every key; $D stands for the test authority's directory.
constexpr std::string_view kFull = R"(tls_server_config:
  cert_file: $D/server.pem
  key_file: $D/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: $D/ca.pem
  client_allowed_sans: [scraper.example, "spiffe://kelvo/prometheus"]
  min_version: TLS12
  max_version: TLS13
  cipher_suites:
    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384
    - TLS_AES_128_GCM_SHA256
    - TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305
  curve_preferences: [X25519, CurveP384]
  prefer_server_cipher_suites: false
http_server_config:
  http2: false
  headers:
    X-Frame-Options: deny
    X-Content-Type-Options: nosniff
    Strict-Transport-Security: max-age=31536000
    Content-Security-Policy: ""
basic_auth_users:
  prometheus: $2y$04$y89keZnNeWW/ZtwkvoWiPegCaTuWQdwK4YlMphI/.govZxkKwTOta
)";

TEST(WebConfig, CompleteFileReadsEveryKey) {
  const std::string d = pkiDir();
  // After substitution every path in kFull is absolute, so the base directory "/etc/x" does not
  // change any expected path.
  auto c = parseWebConfig(replaceAll(std::string(kFull), "$D", d), "/etc/x");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->tls);
  const TlsSettings& t = *c->tls;
  EXPECT_EQ(t.certFile, d + "/server.pem");
  EXPECT_EQ(t.keyFile, d + "/server.key");
  EXPECT_EQ(t.clientCaFile, d + "/ca.pem");
  EXPECT_EQ(t.clientAuth, ClientAuth::RequireAndVerifyClientCert);
  EXPECT_EQ(t.clientAllowedSans,
            (std::vector<std::string>{"scraper.example", "spiffe://kelvo/prometheus"}));
  EXPECT_EQ(t.minVersion, kTls12);
  EXPECT_EQ(t.maxVersion, kTls13);
  // TLS 1.3 suites have no setting; Go names become OpenSSL names.
  EXPECT_EQ(t.cipherSuites, (std::vector<std::string>{"ECDHE-ECDSA-AES256-GCM-SHA384",
                                                      "ECDHE-RSA-CHACHA20-POLY1305"}));
  // Go-style curve names are mapped to OpenSSL group names, for example CurveP384 to "P-384", and
  // their order is kept.
  EXPECT_EQ(t.curves, (std::vector<std::string>{"X25519", "P-384"}));
  EXPECT_FALSE(t.preferServerCipherSuites);
  // The file sets http2 to false; the defaults test checks that it is true when left out.
  EXPECT_FALSE(c->http2);
  // A blank header is left unset.
  EXPECT_EQ(c->headers, (std::vector<std::pair<std::string, std::string>>{
                            {"X-Frame-Options", "deny"},
                            {"X-Content-Type-Options", "nosniff"},
                            {"Strict-Transport-Security", "max-age=31536000"}}));
  EXPECT_EQ(c->users.size(), 1u);
  // Parsing only checks the text; this step builds a server TLS context from the test authority's
  // files to show that the settings also load.
  EXPECT_TRUE(ServerTls::make(t)) << "the full file loads";
}

TEST(WebConfig, DefaultsAndPlainFiles) {
  struct Case {
    std::string_view text;
    bool tls;
    size_t users;
  };
  // An empty cert_file and key_file count as no TLS at all rather than as missing keys, and keys
  // with empty values are accepted as empty sections.
  const Case cases[] = {
      {"", false, 0},
      {"# only a comment\n", false, 0},
      {"basic_auth_users:\n  a: $2b$04$y89keZnNeWW/ZtwkvoWiPegCaTuWQdwK4YlMphI/.govZxkKwTOta\n",
       false, 1},
      {"tls_server_config:\n  cert_file: \"\"\n  key_file:\n", false, 0},
      {"tls_server_config:\nhttp_server_config:\nbasic_auth_users:\n", false, 0},
  };
  for (const Case& c : cases) {
    auto cfg = parseWebConfig(c.text, "/etc");
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().message();
    EXPECT_EQ(cfg->tls.has_value(), c.tls) << c.text;
    EXPECT_EQ(cfg->users.size(), c.users) << c.text;
    // In every case above http2 stays at its default of true and no headers are set.
    EXPECT_TRUE(cfg->http2);
    EXPECT_TRUE(cfg->headers.empty());
  }
  // "s.pem" is relative and resolves against "/etc/k"; "/k/s.key" is absolute and stays as
  // written.
  auto d = parseWebConfig("tls_server_config:\n  cert_file: s.pem\n  key_file: /k/s.key\n", "/etc/k");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->tls->certFile, "/etc/k/s.pem") << "relative to the file's directory";
  EXPECT_EQ(d->tls->keyFile, "/k/s.key");
  // Without other keys: no client certificate, TLS 1.2 to 1.3, server cipher order preferred, and
  // no cipher list.
  EXPECT_EQ(d->tls->clientAuth, ClientAuth::NoClientCert);
  EXPECT_EQ(d->tls->minVersion, kTls12);
  EXPECT_EQ(d->tls->maxVersion, kTls13);
  EXPECT_TRUE(d->tls->preferServerCipherSuites);
  EXPECT_TRUE(d->tls->cipherSuites.empty());
}

// Every class of refused file, with the one line that says why. $D is the test authority.
TEST(WebConfig, RefusedFilesSayWhy) {
  const std::string tlsHead = "tls_server_config:\n  cert_file: $D/server.pem\n  key_file: $D/server.key\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"- a\n- b\n", "the file must be a mapping of keys"},
      {"tls_server_config: [\n", "yaml: line 2, column 1: end of sequence flow not found"},
      {"rate_limit:\n  burst: 1\n", "line 1: unknown key \"rate_limit\""},
      {"tls_server_config:\n  cert: x\n", "line 2: unknown key \"cert\" in tls_server_config"},
      {"http_server_config:\n  headers:\n    Server: x\n",
       "line 3: HTTP header \"Server\" can not be configured"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
       "line 3: invalid value \"allow\" for HTTP header X-Frame-Options (\"deny\" or \"sameorigin\")"},
      {"http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n",
       "line 3: invalid value \"sniff\" for HTTP header X-Content-Type-Options (\"nosniff\")"},
      {"http_server_config:\n  http2: maybe\n", "line 2: http2 must be true or false"},
      {"http_server_config:\n  wat: 1\n", "line 2: unknown key \"wat\" in http_server_config"},
      {"basic_auth_users:\n  bob: secret\n",
       "line 2: basic_auth_users: the hash of user \"bob\" is not a bcrypt hash ($2y$, $2a$ or $2b$)"},
      {"basic_auth_users:\n  bob: $1$abcdefgh$0123456789012345678901\n",
       "line 2: basic_auth_users: the hash of user \"bob\" is not a bcrypt hash ($2y$, $2a$ or $2b$)"},
      {"basic_auth_users:\n  bob: $2y$03$y89keZnNeWW/ZtwkvoWiPegCaTuWQdwK4YlMphI/.govZxkKwTOta\n",
       "line 2: basic_auth_users: the hash of user \"bob\" is not a bcrypt hash ($2y$, $2a$ or $2b$)"},
      {"basic_auth_users: [bob]\n", "line 1: basic_auth_users must be a mapping"},
      {"basic_auth_users:\n  bob: $2y$04$y89keZnNeWW/ZtwkvoWiPegCaTuWQdwK4YlMphI/.govZxkKwTOta\n"
       "  bob: $2y$04$y89keZnNeWW/ZtwkvoWiPegCaTuWQdwK4YlMphI/.govZxkKwTOta\n",
       "line 3: key \"bob\" given twice in basic_auth_users"},
      {"tls_server_config:\n  cert_file: $D/server.pem\n", "line 1: tls_server_config: missing key_file"},
      {"tls_server_config:\n  key_file: $D/server.key\n", "line 1: tls_server_config: missing cert_file"},
      {tlsHead + "  client_auth_type: RequireAll\n", "line 4: unknown client_auth_type \"RequireAll\""},
      {tlsHead + "  min_version: TLS11\n", "line 4: TLS version TLS11 is not supported (TLS12 or TLS13)"},
      {tlsHead + "  max_version: TLS14\n", "line 4: unknown TLS version \"TLS14\" (TLS12 or TLS13)"},
      {tlsHead + "  min_version: TLS13\n  max_version: TLS12\n",
       "line 5: min_version TLS13 is above max_version TLS12"},
      {tlsHead + "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
       "line 4: unknown cipher suite \"TLS_RSA_WITH_RC4_128_SHA\""},
      {tlsHead + "  curve_preferences: [CurveP224]\n", "line 4: unknown curve \"CurveP224\""},
      {tlsHead + "  prefer_server_cipher_suites: sometimes\n",
       "line 4: prefer_server_cipher_suites must be true or false"},
      {tlsHead + "  client_allowed_sans: scraper\n", "line 4: client_allowed_sans must be a list"},
      {tlsHead + "  client_ca_file: $D/ca.pem\n",
       "line 1: tls_server_config: client_ca_file is set but client_auth_type is NoClientCert"},
      {tlsHead + "  client_auth_type: RequireAndVerifyClientCert\n",
       "line 1: tls_server_config: client_auth_type RequireAndVerifyClientCert needs client_ca_file"},
      {tlsHead + "  client_auth_type: VerifyClientCertIfGiven\n  client_allowed_sans: [a]\n"
                 "  client_ca_file: $D/ca.pem\n",
       "line 5: client_allowed_sans needs client_auth_type RequireAnyClientCert or "
       "RequireAndVerifyClientCert"},
      // Refused only once the files are read.
      {"tls_server_config:\n  cert_file: $D/nothing.pem\n  key_file: $D/server.key\n",
       "cert_file: open $D/nothing.pem: No such file or directory"},
      {"tls_server_config:\n  cert_file: $D/server.pem\n  key_file: $D/nothing.key\n",
       "key_file: open $D/nothing.key: No such file or directory"},
      {"tls_server_config:\n  cert_file: $D/server.key\n  key_file: $D/server.key\n",
       "cert_file $D/server.key: no PEM certificate found"},
      {"tls_server_config:\n  cert_file: $D/server.pem\n  key_file: $D/server.pem\n",
       "key_file $D/server.pem: no unencrypted PEM private key found"},
      {"tls_server_config:\n  cert_file: $D/server.pem\n  key_file: $D/stray.key\n",
       "key_file $D/stray.key does not match the certificate in cert_file $D/server.pem"},
      {tlsHead + "  client_auth_type: RequireAnyClientCert\n  client_ca_file: $D/server.key\n",
       "client_ca_file $D/server.key: no PEM certificate found"},
      {"tls_server_config:\n  cert_file: $D\n  key_file: $D/server.key\n",
       "cert_file: read $D: Is a directory"},
  };
  // The whole list goes through loadActiveConfig, not parseWebConfig, because the last group of
  // cases fails only when the files are opened and matched.
  const std::string d = pkiDir();
  test::TempDir dir;
  for (const Case& c : cases) {
    // Each case overwrites the same file, so no case can pass because of what an earlier one left
    // behind.
    std::string path = dir / "web-config.yml";
    writeFile(path, replaceAll(c.text, "$D", d));
    auto loaded = loadActiveConfig(path);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().message(), replaceAll(c.error, "$D", d)) << c.text;
  }
  // A file that does not exist is refused with the open error and its full path.
  auto missing = loadActiveConfig(dir / "absent.yml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "absent.yml") + ": No such file or directory");
}

TEST(WebConfig, CipherSuiteNames) {
  EXPECT_EQ(cipherSuiteName("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"), "ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(cipherSuiteName("TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"), "ECDHE-ECDSA-AES256-SHA");
  EXPECT_EQ(cipherSuiteName("TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"),
            "ECDHE-ECDSA-CHACHA20-POLY1305");
  EXPECT_EQ(cipherSuiteName("TLS_CHACHA20_POLY1305_SHA256"), "");
  EXPECT_EQ(cipherSuiteName("ECDHE-RSA-AES128-GCM-SHA256"), std::nullopt) << "OpenSSL's own names";
  EXPECT_EQ(cipherSuiteName("TLS_RSA_WITH_AES_128_CBC_SHA"), std::nullopt) << "no forward secrecy";
}

TEST(WebConfig, SubjectAltNamesAsCompared) {
  const std::string d = pkiDir();
  for (auto [file, names] : {std::pair{std::string("client.pem"),
                                       std::vector<std::string>{"scraper.example",
                                                                "spiffe://kelvo/prometheus"}},
                             std::pair{std::string("server.pem"),
                                       std::vector<std::string>{"localhost", "127.0.0.1"}},
                             std::pair{std::string("ca.pem"), std::vector<std::string>{}}}) {
    FILE* f = std::fopen((d + "/" + file).c_str(), "r");
    ASSERT_NE(f, nullptr);
    // PEM_read_X509 reads the first certificate of the file and hands it to the caller, so it is
    // freed below after the check.
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(subjectAltNames(cert), names) << file;
    X509_free(cert);
  }
}

// A file rewritten while running: a good change is taken, a bad one keeps the previous
// configuration and says why once, and the second half of a rotation is seen.
TEST(WebConfig, ReloadsWhenFilesChange) {
  const std::string d = pkiDir();
  test::TempDir dir;
  // The certificate and key are copied so that the test can rotate them.
  writeFile(dir / "cert.pem", test::readFile(d + "/server.pem"));
  writeFile(dir / "key.pem", test::readFile(d + "/server.key"));
  const std::string path = dir / "web.yml";
  // The relative names resolve against the temporary directory, so they pick up the copies written
  // above.
  writeFile(path, "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n");
  // open loads the file fully and fails if the first configuration is refused.
  auto live = LiveConfig::open(path);
  ASSERT_TRUE(live) << live.error().message();
  // The log capture starts here, so the counts below cover only the changes made after open.
  test::LogCapture log;
  auto first = (*live)->current();
  // current() returns a shared pointer; when nothing on disk has changed it is the same object,
  // compared here by pointer.
  EXPECT_EQ((*live)->current(), first) << "nothing changed: the same configuration";
  ASSERT_TRUE(first->tls);

  // Half a rotation: a new certificate whose key has not arrived yet.
  writeFile(dir / "cert.pem", test::readFile(d + "/server2.pem"));
  // A certificate whose key has not changed does not match it, so the previous configuration stays
  // in force on each call.
  EXPECT_EQ((*live)->current(), first);
  EXPECT_EQ((*live)->current(), first);
  // Two calls on the same refused state give one log line, not one per call.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "web config " + path +
                                ": keeping the previous configuration: key_file " + (dir / "key.pem") +
                                " does not match the certificate in cert_file " + (dir / "cert.pem"));
  // Once the matching key is written, the next call takes the rotated pair as a new configuration
  // object.
  writeFile(dir / "key.pem", test::readFile(d + "/server2.key"));
  auto rotated = (*live)->current();
  EXPECT_NE(rotated, first);
  EXPECT_EQ(log.lines().back(), "web config " + path + ": reloaded");

  // A file that does not parse, then one that would switch TLS off.
  writeFile(path, "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n  bogus: 1\n");
  // A parse error is refused like a key mismatch: the rotated configuration stays in force and the
  // reason is logged.
  EXPECT_EQ((*live)->current(), rotated);
  EXPECT_EQ(log.lines().back(), "web config " + path +
                                    ": keeping the previous configuration: line 4: unknown key "
                                    "\"bogus\" in tls_server_config");
  // This file parses, but it has no TLS section; a server started with TLS refuses to drop it
  // while running.
  writeFile(path, "basic_auth_users:\n");
  EXPECT_EQ((*live)->current(), rotated);
  EXPECT_EQ(log.lines().back(),
            "web config " + path +
                ": keeping the previous configuration: TLS can not be switched off while running; "
                "restart the exporter");
  // Calling again with the file unchanged adds no line, so a refused change is logged once until
  // the file changes.
  const size_t logged = log.lines().size();
  EXPECT_EQ((*live)->current(), rotated);
  EXPECT_EQ(log.lines().size(), logged) << "a refused change is logged once";

  writeFile(path, "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n"
                  "basic_auth_users:\n  u: $2y$04$y89keZnNeWW/ZtwkvoWiPegCaTuWQdwK4YlMphI/.govZxkKwTOta\n");
  // A valid file with TLS and users is taken, and its users appear in the new object's
  // configuration.
  auto withUsers = (*live)->current();
  EXPECT_EQ(withUsers->config.users.size(), 1u);
}

}  // namespace
}  // namespace kelvo::web
