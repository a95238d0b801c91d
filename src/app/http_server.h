// The HTTP server: listening on the -listen address, one task per connection, routing to the
// landing page, the diagnostic variables page and the metrics endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/metrics_endpoint.h"
#include "common/error.h"

namespace kelvo::web {
class LiveConfig;
}

namespace kelvo::app {

// A -listen value taken apart: an empty host means every local address of both families; the
// port is a number or a service name, and an empty value means port 80.
struct ListenAddress {
  std::string host;
  std::string port;
};
Result<ListenAddress> splitListenAddress(std::string_view address);

// The pause before retrying after a temporary accept failure, given the previous pause (zero
// after a success): 5ms, doubling, at most 1s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

// What the routes answer with.
struct Site {
  std::string hostname;
  std::vector<std::string> argv;
  std::shared_ptr<const MetricsEndpoint> metrics;
  // TLS, authentication and extra headers; null: plain HTTP to anyone.
  std::shared_ptr<web::LiveConfig> web;
};

class HttpServer {
 public:
  // Opens the listening socket. The error reads like "listen tcp :9128: bind: address already
  // in use".
  static Result<std::unique_ptr<HttpServer>> listen(boost::asio::io_context& ioc,
                                                    std::string_view address, Site site);
  // Serves the one listening socket that systemd passed (LISTEN_FDS), instead of opening one.
  static Result<std::unique_ptr<HttpServer>> fromSystemd(boost::asio::io_context& ioc, Site site);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port actually bound (port 0 asks for any).
  uint16_t port() const;

  // Accepts and serves until accepting fails for good, then calls `onEnd` with the failure.
  void start(std::function<void(Error)> onEnd);

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::app
