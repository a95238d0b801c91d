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

// How far clients may go. A client connection is closed when its request head is not complete
// within `headTimeout` of its start (of the accept, or of the first byte of a later request),
// when it stays idle between requests for `idleTimeout`, and when it takes no byte of an answer,
// or sends no byte of a request body, for `stallTimeout`.
struct ServerLimits {
  std::chrono::milliseconds headTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(30)};
  // At the cap, when no connection is idle, the connection whose head has been coming longest
  // gives way to a newcomer if it has been coming for at least this long; failing that the
  // newcomer is closed at once. A legitimate client sends its head at once, so a head still
  // coming is the likelier attacker (tests set a longer time to reach the refusal).
  std::chrono::milliseconds slowHead{0};
  // Descriptors that client connections never take, beyond those open when listening: the OSD
  // exchanges' share. The cap of open client connections is the soft descriptor limit at
  // listening, less the descriptors then open, less this reserve.
  size_t reservedDescriptors = 64;
  // Every connection may hold `headBytesEach` for its request head; growth beyond that comes
  // from one pool of `headPoolBytes` shared by all connections.
  size_t headBytesEach = 4 << 10;
  size_t headPoolBytes = 16 << 20;
};

// The cap of open client connections for a soft descriptor limit, the descriptors already open
// and the reserve; at least one.
size_t connectionCap(uint64_t softLimit, uint64_t open, uint64_t reserved);

// What the routes answer with.
struct Site {
  std::string hostname;
  std::vector<std::string> argv;
  std::shared_ptr<const MetricsEndpoint> metrics;
  // TLS, authentication and extra headers; null: plain HTTP to anyone.
  std::shared_ptr<web::LiveConfig> web;
  ServerLimits limits;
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

  // The cap of open client connections, fixed when listening.
  size_t connectionCap() const;

  // Accepts and serves until accepting fails for good, then calls `onEnd` with the failure.
  void start(std::function<void(Error)> onEnd);

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::app
