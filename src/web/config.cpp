/*
 * Reads the web configuration file, a YAML mapping of tls_server_config, http_server_config and
 * basic_auth_users, into a WebConfig. readWebConfig reads the file under a size cap, takes its
 * directory for resolving relative certificate paths, and hands the text to parseWebConfig, which
 * loads the YAML and walks it through readDocument and readTls. Each check in the walk throws a
 * Refusal carrying the offending node's line, and parseWebConfig turns that, and any yaml-cpp
 * exception, into an error result. Go-style names of TLS versions, client auth modes, curves and
 * cipher suites become OpenSSL names or enum values.
 */
#include "web/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>

#include <yaml-cpp/yaml.h>

#include "common/text.h"

namespace kelvo::web {
namespace {

// Failures inside the walk over the document; turned into an Error at the boundary.
struct Refusal {
  std::string message;
};

std::string at(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.line < 0) return "";
  return "line " + std::to_string(m.line + 1) + ": ";
}

// Throws instead of returning, so the walk needs no error plumbing; parseWebConfig is where the
// Refusal is caught.
[[noreturn]] void refuse(const YAML::Node& n, std::string message) {
  throw Refusal{at(n) + std::move(message)};
}

// The entries of a mapping with their keys, refusing keys that are not scalars, given twice or
// not in `allowed` (empty: any key).
std::vector<std::pair<YAML::Node, YAML::Node>> entries(const YAML::Node& map, std::string_view where,
                                                      std::initializer_list<std::string_view> allowed) {
  std::vector<std::pair<YAML::Node, YAML::Node>> out;
  // A key written without a value reads as an empty mapping, the same as leaving it out.
  if (map.IsNull()) return out;
  // The root is called "the file" in the message; nested sections go by their own name.
  if (!map.IsMap()) refuse(map, std::string(where.empty() ? "the file" : where) + " must be a mapping");
  std::set<std::string> seen;
  for (const auto& kv : map) {
    const YAML::Node key = kv.first;
    if (!key.IsScalar()) refuse(key, "a key must be a text");
    const std::string& name = key.Scalar();
    std::string place = where.empty() ? "" : " in " + std::string(where);
    // An empty allowed list accepts any key, as used for header names and user names.
    if (allowed.size() > 0 && std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      refuse(key, "unknown key " + quote(name) + place);
    }
    // A repeated key is refused at its second occurrence, with the section named in the message.
    if (!seen.insert(name).second) refuse(key, "key " + quote(name) + " given twice" + place);
    out.emplace_back(key, kv.second);
  }
  return out;
}

std::string text(const YAML::Node& key, const YAML::Node& value, std::string_view what) {
  // A missing value means an empty text, which later code treats as unset.
  if (value.IsNull()) return "";
  if (!value.IsScalar()) refuse(key, std::string(what) + " must be a text");
  return value.Scalar();
}

bool boolean(const YAML::Node& key, const YAML::Node& value, std::string_view what) {
  bool b = false;
  // Only a scalar that yaml-cpp's bool conversion accepts passes; a null value is refused too,
  // unlike in text and texts.
  if (!value.IsScalar() || !YAML::convert<bool>::decode(value, b)) {
    refuse(key, std::string(what) + " must be true or false");
  }
  return b;
}

std::vector<std::string> texts(const YAML::Node& key, const YAML::Node& value,
                               std::string_view what) {
  std::vector<std::string> out;
  if (value.IsNull()) return out;
  // A null value gives an empty list; any other non-list, or a list item that is not a scalar, is
  // refused.
  if (!value.IsSequence()) refuse(key, std::string(what) + " must be a list");
  for (const YAML::Node& item : value) {
    if (!item.IsScalar()) refuse(item, std::string(what) + " must be a list of texts");
    out.push_back(item.Scalar());
  }
  return out;
}

std::string joinPath(std::string_view dir, const std::string& path) {
  // Empty, absolute or base-less paths pass unchanged; a relative one goes under dir, e.g. dir
  // /etc/kelvo and tls/cert.pem give /etc/kelvo/tls/cert.pem, and dir / gives /tls/cert.pem
  // without a doubled slash.
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  std::string out(dir);
  if (out.back() != '/') out += '/';
  return out + path;
}

int tlsVersion(const YAML::Node& key, const std::string& name) {
  if (name == "TLS12") return kTls12;
  if (name == "TLS13") return kTls13;
  // The older versions get their own message, naming them as known but refused.
  if (name == "TLS10" || name == "TLS11") {
    refuse(key, "TLS version " + name + " is not supported (TLS12 or TLS13)");
  }
  // refuse never returns, so no return statement follows.
  refuse(key, "unknown TLS version " + quote(name) + " (TLS12 or TLS13)");
}

ClientAuth clientAuth(const YAML::Node& key, const std::string& name) {
  // A blank value means NoClientCert.
  if (name.empty() || name == "NoClientCert") return ClientAuth::NoClientCert;
  if (name == "RequestClientCert") return ClientAuth::RequestClientCert;
  // RequireClientCert is the older name, still accepted by other exporters.
  if (name == "RequireAnyClientCert" || name == "RequireClientCert") {
    return ClientAuth::RequireAnyClientCert;
  }
  if (name == "VerifyClientCertIfGiven") return ClientAuth::VerifyClientCertIfGiven;
  if (name == "RequireAndVerifyClientCert") return ClientAuth::RequireAndVerifyClientCert;
  refuse(key, "unknown client_auth_type " + quote(name));
}

// Key exchange groups by the names Go gives them.
std::string curveName(const YAML::Node& key, const std::string& name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> curves = {{
      {"CurveP256", "P-256"},
      {"CurveP384", "P-384"},
      {"CurveP521", "P-521"},
      {"X25519", "X25519"},
  }};
  for (const auto& [go, ossl] : curves) {
    // Matching is exact and case-sensitive; a name outside the four is refused.
    if (go == name) return std::string(ossl);
  }
  refuse(key, "unknown curve " + quote(name));
}

// Headers a file may set, with the values allowed (none listed: any value).
struct HeaderRule {
  std::string_view name;
  std::array<std::string_view, 2> values;
};
// At most two allowed values per header, and an empty first value means any value:
// X-Content-Type-Options allows only nosniff, X-Frame-Options deny or sameorigin.
constexpr std::array<HeaderRule, 5> kHeaderRules = {{
    {"Content-Security-Policy", {}},
    {"Strict-Transport-Security", {}},
    {"X-Content-Type-Options", {"nosniff", {}}},
    {"X-Frame-Options", {"deny", "sameorigin"}},
    {"X-XSS-Protection", {}},
}};

void checkHeader(const YAML::Node& key, const std::string& name, const std::string& value) {
  const HeaderRule* rule = nullptr;
  for (const HeaderRule& r : kHeaderRules) {
    // Names must match exactly, case included, so x-frame-options is refused.
    if (r.name == name) rule = &r;
  }
  if (rule == nullptr) refuse(key, "HTTP header " + quote(name) + " can not be configured");
  // Bytes below 0x20 and DEL are refused, so a value can't carry a line break into the response
  // headers.
  if (std::any_of(value.begin(), value.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    refuse(key, "the value of HTTP header " + name + " holds a control character");
  }
  // Free-form headers and blank values skip the value list; readDocument later drops a blank
  // value.
  if (rule->values[0].empty() || value.empty()) return;
  // The comparison is exact, so DENY fails for X-Frame-Options; for X-Content-Type-Options
  // values[1] is empty and could only match an empty value, which has already returned.
  if (value != rule->values[0] && value != rule->values[1]) {
    std::string allowed = quote(rule->values[0]);
    if (!rule->values[1].empty()) allowed += " or " + quote(rule->values[1]);
    refuse(key, "invalid value " + quote(value) + " for HTTP header " + name + " (" + allowed + ")");
  }
}

TlsSettings readTls(const YAML::Node& section, std::string_view baseDir, bool& enabled,
                    const YAML::Node& sectionKey) {
  TlsSettings tls;
  std::string clientAuthText;
  // These keys are kept so later cross-checks can point at the offending option's line rather than
  // at the section.
  std::optional<YAML::Node> sansKey;
  std::optional<YAML::Node> versionKey;
  for (const auto& [key, value] :
       entries(section, "tls_server_config",
               {"cert_file", "key_file", "client_auth_type", "client_ca_file",
                "client_allowed_sans", "min_version", "max_version", "cipher_suites",
                "curve_preferences", "prefer_server_cipher_suites"})) {
    const std::string& name = key.Scalar();
    if (name == "cert_file") {
      tls.certFile = joinPath(baseDir, text(key, value, name));
    } else if (name == "key_file") {
      tls.keyFile = joinPath(baseDir, text(key, value, name));
    } else if (name == "client_ca_file") {
      tls.clientCaFile = joinPath(baseDir, text(key, value, name));
    } else if (name == "client_auth_type") {
      clientAuthText = text(key, value, name);
      // The raw text is kept as well: an explicit client_auth_type, even NoClientCert, switches
      // TLS on below.
      tls.clientAuth = clientAuth(key, clientAuthText);
    } else if (name == "client_allowed_sans") {
      tls.clientAllowedSans = texts(key, value, name);
      sansKey = key;
    } else if (name == "min_version") {
      tls.minVersion = tlsVersion(key, text(key, value, name));
      versionKey = key;
    } else if (name == "max_version") {
      tls.maxVersion = tlsVersion(key, text(key, value, name));
      versionKey = key;
    } else if (name == "cipher_suites") {
      for (const std::string& suite : texts(key, value, name)) {
        auto ossl = cipherSuiteName(suite);
        if (!ossl) refuse(key, "unknown cipher suite " + quote(suite));
        // A TLS 1.3 suite maps to an empty name: it passes the check but adds nothing, so the list
        // only names suites of earlier versions.
        if (!ossl->empty()) tls.cipherSuites.emplace_back(*ossl);
      }
    } else if (name == "curve_preferences") {
      for (const std::string& curve : texts(key, value, name)) {
        tls.curves.push_back(curveName(key, curve));
      }
    } else if (name == "prefer_server_cipher_suites") {
      tls.preferServerCipherSuites = boolean(key, value, name);
    }
  }

  // As other exporters do: TLS is on when any of these is set.
  enabled = !tls.certFile.empty() || !tls.keyFile.empty() || !tls.clientCaFile.empty() ||
            !clientAuthText.empty();
  // client_allowed_sans, versions, ciphers and curves alone don't switch TLS on; such settings are
  // returned unchecked and readDocument drops them.
  if (!enabled) return tls;
  // From here TLS is on, so both the certificate and its key are required.
  if (tls.certFile.empty()) refuse(sectionKey, "tls_server_config: missing cert_file");
  if (tls.keyFile.empty()) refuse(sectionKey, "tls_server_config: missing key_file");
  const bool verifies = tls.clientAuth == ClientAuth::VerifyClientCertIfGiven ||
                        tls.clientAuth == ClientAuth::RequireAndVerifyClientCert;
  // A CA file is refused when no client certificate is asked for.
  if (!tls.clientCaFile.empty() && tls.clientAuth == ClientAuth::NoClientCert) {
    refuse(sectionKey,
           "tls_server_config: client_ca_file is set but client_auth_type is NoClientCert");
  }
  // The two verifying modes need a CA file to check client certificates against.
  if (verifies && tls.clientCaFile.empty()) {
    refuse(sectionKey, "tls_server_config: client_auth_type " +
                           std::string(clientAuthName(tls.clientAuth)) + " needs client_ca_file");
  }
  // Allowed SANs are only accepted when a client certificate is required, by RequireAnyClientCert
  // or RequireAndVerifyClientCert; the error points at the client_allowed_sans line.
  if (sansKey && tls.clientAuth != ClientAuth::RequireAnyClientCert &&
      tls.clientAuth != ClientAuth::RequireAndVerifyClientCert) {
    refuse(*sansKey,
           "client_allowed_sans needs client_auth_type RequireAnyClientCert or "
           "RequireAndVerifyClientCert");
  }
  if (tls.minVersion > tls.maxVersion) {
    // The error points at whichever version key was read last.
    refuse(*versionKey, "min_version TLS13 is above max_version TLS12");
  }
  return tls;
}

WebConfig readDocument(const YAML::Node& root, std::string_view baseDir) {
  WebConfig config;
  for (const auto& [key, value] :
       entries(root, "", {"tls_server_config", "http_server_config", "basic_auth_users"})) {
    const std::string& name = key.Scalar();
    if (name == "tls_server_config") {
      bool enabled = false;
      // The section's own key is passed so section-wide errors point at its line.
      TlsSettings tls = readTls(value, baseDir, enabled, key);
      // Only an enabled section sets config.tls, so one without certificate, key, CA file or auth
      // type is as if absent.
      if (enabled) config.tls = std::move(tls);
    } else if (name == "http_server_config") {
      // Of the two allowed keys, anything that is not http2 is the headers mapping.
      for (const auto& [k, v] : entries(value, "http_server_config", {"headers", "http2"})) {
        if (k.Scalar() == "http2") {
          config.http2 = boolean(k, v, "http2");
          continue;
        }
        // Any header name is read here; checkHeader decides which are allowed.
        for (const auto& [hk, hv] : entries(v, "headers", {})) {
          std::string headerValue = text(hk, hv, "an HTTP header");
          checkHeader(hk, hk.Scalar(), headerValue);
          // A blank value leaves the header unset.
          if (!headerValue.empty()) config.headers.emplace_back(hk.Scalar(), headerValue);
        }
      }
    } else if (name == "basic_auth_users") {
      // User names may be any keys; entries has already refused duplicates, so emplace never meets
      // an existing user.
      for (const auto& [k, v] : entries(value, "basic_auth_users", {})) {
        std::string hash = text(k, v, "a password hash");
        // Only bcrypt hashes are accepted, since PasswordChecker checks passwords with bcrypt.
        if (!isBcryptHash(hash)) {
          refuse(k, "basic_auth_users: the hash of user " + quote(k.Scalar()) +
                        " is not a bcrypt hash ($2y$, $2a$ or $2b$)");
        }
        config.users.emplace(k.Scalar(), std::move(hash));
      }
    }
  }
  return config;
}

}  // namespace

// The names readTls accepts, used in its messages; a value outside the enum gives an empty name.
std::string_view clientAuthName(ClientAuth a) {
  switch (a) {
    case ClientAuth::NoClientCert:
      return "NoClientCert";
    case ClientAuth::RequestClientCert:
      return "RequestClientCert";
    case ClientAuth::RequireAnyClientCert:
      return "RequireAnyClientCert";
    case ClientAuth::VerifyClientCertIfGiven:
      return "VerifyClientCertIfGiven";
    case ClientAuth::RequireAndVerifyClientCert:
      return "RequireAndVerifyClientCert";
  }
  return "";
}

bool isBcryptHash(std::string_view hash) {
  // A bcrypt hash is 60 characters: a 4-character prefix, a two-digit cost, a '$', then 53
  // characters of salt and hash.
  if (hash.size() != 60) return false;
  if (!hash.starts_with("$2a$") && !hash.starts_with("$2b$") && !hash.starts_with("$2y$")) {
    return false;
  }
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(hash[4]) || !digit(hash[5]) || hash[6] != '$') return false;
  int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  // Costs outside 04..31 are refused, e.g. 03 or 32.
  if (cost < 4 || cost > 31) return false;
  // The tail must be bcrypt's base64 alphabet of digits, letters, '.' and '/'; '+' and '=' are
  // refused.
  return std::all_of(hash.begin() + 7, hash.end(), [&](char c) {
    return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '/';
  });
}

std::optional<std::string_view> cipherSuiteName(std::string_view goName) {
  // Go's suite names mapped to OpenSSL's names; the TLS 1.3 entries map to empty names.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> suites = {{
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
      // TLS 1.3 suites: accepted, but their choice is fixed.
      {"TLS_AES_128_GCM_SHA256", ""},
      {"TLS_AES_256_GCM_SHA384", ""},
      {"TLS_CHACHA20_POLY1305_SHA256", ""},
      // The older Go spelling of the ChaCha20 suite.
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
  }};
  // The older Go spelling of the ECDSA ChaCha20 suite is answered before the table.
  if (goName == "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305") return "ECDHE-ECDSA-CHACHA20-POLY1305";
  for (const auto& [go, ossl] : suites) {
    if (go == goName) return ossl;
  }
  return std::nullopt;
}

Result<WebConfig> parseWebConfig(std::string_view text, std::string_view baseDir) {
  // yaml-cpp reports failures by throwing; none of that leaves this function.
  try {
    // Empty or comment-only text loads as a null root, which readDocument turns into a default
    // WebConfig.
    YAML::Node root = YAML::Load(std::string(text));
    // A root that is a scalar or a list is refused before the walk with a file-level message.
    if (!root.IsNull() && !root.IsMap()) return fail("the file must be a mapping of keys");
    return readDocument(root, baseDir);
  } catch (const Refusal& r) {
    return fail(r.message);
  } catch (const YAML::Exception& e) {
    std::string where;
    // yaml-cpp marks are 0-based, hence the +1; a negative line means no position is known.
    if (e.mark.line >= 0) {
      where = "line " + std::to_string(e.mark.line + 1) + ", column " +
              std::to_string(e.mark.column + 1) + ": ";
    }
    return fail("yaml: " + where + e.msg);
  } catch (const std::exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
}

Result<std::string> readFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into child processes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  std::string content;
  std::array<char, 16384> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried rather than failing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    content.append(buf.data(), static_cast<size_t>(n));
    // The cap is checked after each chunk, so at most one 16 KiB buffer beyond kMaxFileBytes is
    // read before refusing.
    if (content.size() > kMaxFileBytes) {
      ::close(fd);
      return fail("read " + path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes");
    }
  }
  ::close(fd);
  return content;
}

Result<WebConfig> readWebConfig(const std::string& path) {
  auto content = readFile(path);
  if (!content) return fail(content.error());
  std::string_view dir;
  // The file's directory: /etc/kelvo for /etc/kelvo/web.yml, / for /web.yml, and empty for
  // web.yml, so relative paths then stay relative to the working directory.
  if (size_t slash = path.rfind('/'); slash != std::string::npos) {
    dir = std::string_view(path).substr(0, slash == 0 ? 1 : slash);
  }
  return parseWebConfig(*content, dir);
}

}  // namespace kelvo::web
