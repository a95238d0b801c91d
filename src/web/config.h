// The web configuration file shared by Prometheus exporters: TLS, client certificates, extra
// response headers and basic authentication users, in YAML.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace kelvo::web {

// How a client's certificate is asked for and checked, named as in the file.
enum class ClientAuth {
  NoClientCert,                // none asked for
  RequestClientCert,           // asked for, not required, not verified
  RequireAnyClientCert,        // required, not verified
  VerifyClientCertIfGiven,     // not required, verified when sent
  RequireAndVerifyClientCert,  // required and verified
};

// The name of a client_auth_type as the file writes it.
std::string_view clientAuthName(ClientAuth a);

// TLS protocol versions as OpenSSL numbers them (TLS1_2_VERSION, TLS1_3_VERSION).
inline constexpr int kTls12 = 0x0303;
inline constexpr int kTls13 = 0x0304;

struct TlsSettings {
  // Paths as written, relative ones taken from the configuration file's directory.
  std::string certFile;
  std::string keyFile;
  std::string clientCaFile;  // empty: none
  ClientAuth clientAuth = ClientAuth::NoClientCert;
  // A client certificate must carry one of these subject alternative names (DNS name, e-mail
  // address, IP address or URI, compared exactly); empty: any.
  std::vector<std::string> clientAllowedSans;
  int minVersion = kTls12;
  int maxVersion = kTls13;
  // OpenSSL names of the TLS 1.2 cipher suites in order of preference; TLS 1.3 suites are fixed.
  std::vector<std::string> cipherSuites;
  // OpenSSL names of the key exchange groups in order of preference.
  std::vector<std::string> curves;
  bool preferServerCipherSuites = true;

  bool operator==(const TlsSettings&) const = default;
};

struct WebConfig {
  std::optional<TlsSettings> tls;  // none: plain HTTP
  // Response headers added to every answer, in the file's order.
  std::vector<std::pair<std::string, std::string>> headers;
  bool http2 = true;  // read and ignored: the server speaks HTTP/1.1
  // User name to bcrypt hash; empty: no authentication.
  std::map<std::string, std::string> users;

  bool operator==(const WebConfig&) const = default;
};

// Reads the file's text. `baseDir` is the directory of the file, for relative paths. Checks the
// structure and every value that can be checked without reading other files; the certificate
// and key files are read by makeServerTls. The error reads like
// `line 3: unknown key "cert" in tls_server_config`.
Result<WebConfig> parseWebConfig(std::string_view text, std::string_view baseDir);

// The whole content of a small file (a configuration, a certificate, a key); larger files are
// refused. The error names the file and the system's reason.
inline constexpr size_t kMaxFileBytes = 1 << 20;
Result<std::string> readFile(const std::string& path);

// Reads and parses the file at `path`.
Result<WebConfig> readWebConfig(const std::string& path);

// Whether `hash` is a bcrypt hash ($2a$, $2b$ or $2y$, a cost of 04 to 31, 53 characters of
// salt and digest).
bool isBcryptHash(std::string_view hash);

// The OpenSSL name of a TLS 1.2 cipher suite as Go names it (for example
// TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256); an empty text for a TLS 1.3 suite, which is accepted
// and has no setting; nullopt for an unknown name.
std::optional<std::string_view> cipherSuiteName(std::string_view goName);

}  // namespace kelvo::web
