// The TLS server side built from the web configuration: certificate and key, client certificate
// policy, versions, cipher suites and groups, on OpenSSL through Asio's SSL context.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "common/error.h"
#include "web/config.h"

namespace kelvo::web {

class ServerTls {
 public:
  // Reads the certificate chain, the key and the client CAs and builds the context. Refuses a
  // missing or unreadable file, a file without a certificate or key, and a key that does not
  // belong to the certificate; the error names the file.
  static Result<std::shared_ptr<const ServerTls>> make(const TlsSettings& settings);

  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;

  // Shared by every connection accepted while this configuration is current. OpenSSL locks what
  // it changes inside (session cache, reference counts).
  boost::asio::ssl::context& context() const { return context_; }

 private:
  explicit ServerTls(const TlsSettings& settings);
  friend int verifyClient(struct x509_store_ctx_st* ctx, void* arg);

  mutable boost::asio::ssl::context context_;
  bool verifyChain_ = false;
  std::vector<std::string> allowedSans_;
};

// The subject alternative names of a certificate as they are compared with
// client_allowed_sans: DNS names, e-mail addresses, IP addresses in their usual text and URIs.
std::vector<std::string> subjectAltNames(struct x509_st* cert);

}  // namespace kelvo::web
