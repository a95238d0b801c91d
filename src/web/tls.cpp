/*
 * Builds an OpenSSL server context from TlsSettings and checks client certificates during
 * handshakes. make sets versions, options, cipher suites and groups first. It then loads the
 * certificate chain, the private key and the client CAs, and each failure gives a message naming
 * the setting or the file. When a client certificate is asked for, verifyClient replaces OpenSSL's
 * own check, reading the ServerTls it was registered with. It checks the chain only for the two
 * verifying policies, then matches the leaf's subjectAltNames against the allowed list.
 */
#include "web/tls.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace kelvo::web {
namespace {

// Go's default order of the TLS 1.2 suites: AES-GCM, ChaCha20, then CBC; ECDHE only.
constexpr std::string_view kDefaultCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";
constexpr std::string_view kDefaultGroups = "X25519:P-256:P-384:P-521";

// The first queued OpenSSL reason, or `otherwise`; the queue is emptied.
std::string sslReason(std::string_view otherwise) {
  // Only the first queued error is reported; the others are dropped with it, so the next call
  // starts from an empty queue.
  unsigned long code = ERR_peek_error();
  std::string why(otherwise);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) why = reason;
  }
  ERR_clear_error();
  return why;
}

// Encrypted keys are refused rather than prompting on the terminal.
int noPassword(char*, int, int, void*) {
  return 0;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

BioPtr memoryBio(const std::string& data) {
  // The BIO reads the string in place, so data must outlive it. The int cast holds because
  // readFile refuses files over kMaxFileBytes.
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Every certificate of a PEM file, in order.
std::vector<X509Ptr> readCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = memoryBio(pem);
  // Reads until the first failure, which is the end of the text or a block that is not a
  // certificate; anything after such a block is not read.
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr)) {
    out.emplace_back(x);
  }
  ERR_clear_error();  // the end of the file is reported as an error
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ':';
    out += n;
  }
  return out;
}

}  // namespace

std::vector<std::string> subjectAltNames(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // A certificate without the extension gives an empty list, which matches no allowed name in
  // verifyClient.
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    auto asText = [](const ASN1_STRING* s) {
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    };
    switch (n->type) {
      case GEN_DNS:
        out.push_back(asText(n->d.dNSName));
        break;
      case GEN_EMAIL:
        out.push_back(asText(n->d.rfc822Name));
        break;
      case GEN_URI:
        out.push_back(asText(n->d.uniformResourceIdentifier));
        break;
      case GEN_IPADD: {
        const ASN1_OCTET_STRING* ip = n->d.iPAddress;
        std::array<char, INET6_ADDRSTRLEN> buf{};
        int len = ASN1_STRING_length(ip);
        const unsigned char* bytes = ASN1_STRING_get0_data(ip);
        // Only 4-byte IPv4 and 16-byte IPv6 addresses are written out; for example, the bytes 10 0
        // 0 1 become 10.0.0.1. Other lengths are dropped and can never match.
        int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
        if (family != 0 && ::inet_ntop(family, bytes, buf.data(), buf.size()) != nullptr) {
          out.emplace_back(buf.data());
        }
        break;
      }
      default:
        break;
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Replaces OpenSSL's check of a client certificate: the chain is verified only where the policy
// asks for it, and the leaf must carry an allowed name. A refusal fails the handshake.
int verifyClient(X509_STORE_CTX* ctx, void* arg) {
  const auto* self = static_cast<const ServerTls*>(arg);
  // verifyChain_ is false for RequestClientCert and RequireAnyClientCert, so those accept any
  // chain and only the name check below applies.
  if (self->verifyChain_ && X509_verify_cert(ctx) <= 0) return 0;
  // With no allowed names, every certificate that got this far passes.
  if (self->allowedSans_.empty()) return 1;
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf != nullptr) {
    for (const std::string& name : subjectAltNames(leaf)) {
      if (std::find(self->allowedSans_.begin(), self->allowedSans_.end(), name) !=
          self->allowedSans_.end()) {
        return 1;
      }
    }
  }
  // Records the refusal, so OpenSSL reports an application verification error rather than none.
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

ServerTls::ServerTls(const TlsSettings& settings)
    : context_(boost::asio::ssl::context::tls_server),
      verifyChain_(settings.clientAuth == ClientAuth::VerifyClientCertIfGiven ||
                   settings.clientAuth == ClientAuth::RequireAndVerifyClientCert),
      allowedSans_(settings.clientAllowedSans) {}

Result<std::shared_ptr<const ServerTls>> ServerTls::make(const TlsSettings& s) {
  // A shared_ptr from the start: the raw pointer handed to verifyClient below must stay valid as
  // long as the context that calls back, and the context lives inside this object.
  std::shared_ptr<ServerTls> tls(new ServerTls(s));
  SSL_CTX* ctx = tls->context_.native_handle();
  // Clears errors left by earlier calls, so sslReason reports one raised while building this
  // context.
  ERR_clear_error();
  SSL_CTX_set_default_passwd_cb(ctx, noPassword);

  // The bounds are OpenSSL version numbers, 0x0303 to 0x0304 by default.
  SSL_CTX_set_min_proto_version(ctx, s.minVersion);
  SSL_CTX_set_max_proto_version(ctx, s.maxVersion);
  // Compression and renegotiation are always off. Server preference makes the order of
  // cipherSuites decide.
  uint64_t options = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION;
  if (s.preferServerCipherSuites) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  SSL_CTX_set_options(ctx, options);
  const std::string ciphers =
      s.cipherSuites.empty() ? std::string(kDefaultCiphers) : joined(s.cipherSuites);
  if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
    return fail("cipher_suites: " + sslReason("no usable cipher suite"));
  }
  const std::string groups = s.curves.empty() ? std::string(kDefaultGroups) : joined(s.curves);
  if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
    return fail("curve_preferences: " + sslReason("no usable curve"));
  }

  auto certPem = readFile(s.certFile);
  if (!certPem) return fail("cert_file: " + certPem.error().message());
  // The first certificate is the server's own; the rest are sent as its chain, in the file's
  // order.
  std::vector<X509Ptr> chain = readCertificates(*certPem);
  if (chain.empty()) return fail("cert_file " + s.certFile + ": no PEM certificate found");
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) {
    return fail("cert_file " + s.certFile + ": " + sslReason("certificate refused"));
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      return fail("cert_file " + s.certFile + ": " + sslReason("chain certificate refused"));
    }
  }

  auto keyPem = readFile(s.keyFile);
  if (!keyPem) return fail("key_file: " + keyPem.error().message());
  BioPtr keyBio = memoryBio(*keyPem);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassword, nullptr));
  if (!key) {
    ERR_clear_error();
    return fail("key_file " + s.keyFile + ": no unencrypted PEM private key found");
  }
  // Both the key's acceptance and its match with the leaf are checked, and either failure gives
  // the same mismatch message.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return fail("key_file " + s.keyFile + " does not match the certificate in cert_file " +
                s.certFile);
  }

  // NoClientCert asks for nothing. RequestClientCert and VerifyClientCertIfGiven ask without
  // requiring. The two Require policies also fail a handshake that brings no certificate.
  int mode = SSL_VERIFY_NONE;
  switch (s.clientAuth) {
    case ClientAuth::NoClientCert:
      break;
    case ClientAuth::RequestClientCert:
    case ClientAuth::VerifyClientCertIfGiven:
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuth::RequireAnyClientCert:
    case ClientAuth::RequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  // Without client_ca_file, nothing is added to the store or to the CA names sent to clients.
  if (!s.clientCaFile.empty()) {
    auto caPem = readFile(s.clientCaFile);
    if (!caPem) return fail("client_ca_file: " + caPem.error().message());
    std::vector<X509Ptr> cas = readCertificates(*caPem);
    if (cas.empty()) return fail("client_ca_file " + s.clientCaFile + ": no PEM certificate found");
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const X509Ptr& ca : cas) {
      // The names of the CAs tell the client which certificate to send.
      if (X509_STORE_add_cert(store, ca.get()) != 1 || SSL_CTX_add_client_CA(ctx, ca.get()) != 1) {
        return fail("client_ca_file " + s.clientCaFile + ": " + sslReason("certificate refused"));
      }
    }
  }
  // The verify callback stays null: the chain and name checks run in verifyClient, which is
  // installed only when a certificate is asked for.
  SSL_CTX_set_verify(ctx, mode, nullptr);
  if (mode != SSL_VERIFY_NONE) {
    SSL_CTX_set_cert_verify_callback(ctx, verifyClient, tls.get());
  }
  // Resumed sessions keep the client's checked identity; OpenSSL needs a context name for that.
  static constexpr unsigned char sid[] = "kelvo-ceph-exporter";
  // sizeof counts the terminating NUL, hence the minus one.
  SSL_CTX_set_session_id_context(ctx, sid, sizeof sid - 1);
  ERR_clear_error();
  return std::shared_ptr<const ServerTls>(std::move(tls));
}

}  // namespace kelvo::web
