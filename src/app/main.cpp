// kelvo-ceph-exporter: start-up, then HTTP serving until serving fails.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/flags.h"
#include "app/http_server.h"
#include "app/idle_trim.h"
#include "app/metrics_endpoint.h"
#include "app/signals.h"
#include "app/version.h"
#include "collector/collector.h"
#include "common/log.h"
#include "common/text.h"
#include "metrics/process_collector.h"
#include "metrics/registry.h"
#include "web/live_config.h"

namespace {

using namespace kelvo;

std::string readHostname() {
  struct utsname u {};
  if (::uname(&u) == 0 && u.nodename[0] != '\0') return u.nodename;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return buf;
  return "unknown";
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Registration of a fixed, valid set of names cannot fail; if it does, the program is broken.
void mustRegister(metrics::Registry& registry, std::shared_ptr<metrics::Collector> c) {
  if (auto r = registry.registerCollector(std::move(c)); !r) {
    log::line("registering collector: " + r.error().message());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  app::tuneHeapForScrapes();
  std::vector<std::string> args(argv, argv + argc);

  metrics::Registry registry;
  mustRegister(registry, metrics::newProcessCollector());
  mustRegister(registry, metrics::newRuntimeCollector());

  std::string hostname = readHostname();

  app::ParseOutcome parsed = app::parseCommandLine(args);
  if (parsed.kind != app::ParseOutcome::Kind::Run) {
    writeAll(2, parsed.stderrText);
    return parsed.exitStatus;
  }
  const app::Config& config = parsed.config;
  if (config.version) {
    writeAll(1, std::string(app::programName) + " " + std::string(app::programVersion) + "\n");
    return 0;
  }
  // A limit below one slot would let no OSD be scraped at all.
  if (config.parallel < 1) {
    writeAll(2, "invalid value " + std::to_string(config.parallel) +
                    " for flag -parallel: must be at least 1\n");
    return 2;
  }
  // Label values must be valid UTF-8, or every scrape would fail the registry's checks.
  if (!isValidUtf8(hostname)) {
    std::string mended = toValidUtf8(hostname);
    log::line("host name " + quote(hostname) + " is not valid UTF-8; using " + quote(mended));
    hostname = std::move(mended);
  }

  // A web configuration that does not load stops the program before anything is served.
  std::shared_ptr<web::LiveConfig> webConfig;
  if (!config.webConfigFile.empty()) {
    auto live = web::LiveConfig::open(config.webConfigFile);
    if (!live) {
      log::line("web config " + config.webConfigFile + ": " + live.error().message());
      return 1;
    }
    webConfig = std::move(*live);
  }

  mustRegister(registry, collector::newCollector(config.cephSocketDir,
                                                 std::chrono::nanoseconds(config.timeoutNs),
                                                 config.parallel, hostname, config.latencyBySize));

  int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
  boost::asio::io_context ioc(threads);

  app::SignalListener signals(ioc.get_executor(), config.cephSocketDir, config.timeoutNs);
  signals.start();

  // Memory freed by scrapes goes back to the system once none has run for half a second.
  auto trimmer = app::IdleTrimmer::make(ioc.get_executor(), std::chrono::milliseconds(500));
  auto endpoint = app::MetricsEndpoint::make(registry, trimmer);
  if (!endpoint) {
    log::line("registering collector: " + endpoint.error().message());
    return 1;
  }

  log::line(std::string(app::programName) + " " + std::string(app::programVersion) +
            " listening on " + (config.webSystemdSocket ? "the systemd socket" : config.listen) +
            " (socket dir: " + config.cephSocketDir + ")");
  if (webConfig) log::line("web config " + config.webConfigFile + ": " + webConfig->summary());

  app::Site site{hostname, args, *endpoint, webConfig};
  auto server = config.webSystemdSocket ? app::HttpServer::fromSystemd(ioc, std::move(site))
                                        : app::HttpServer::listen(ioc, config.listen, std::move(site));
  if (!server) {
    log::line(server.error().message());
    return 1;
  }
  // There is no orderly shutdown: in-flight scrapes are dropped with the process.
  (*server)->start([](Error e) {
    log::line(e.message());
    std::_Exit(1);
  });

  // An exception escaping a handler abandons that one task; serving goes on.
  auto run = [&ioc] {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        log::line(std::string("unexpected failure: ") + e.what());
      }
    }
  };
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
  log::line("http: server stopped");
  return 1;
}
