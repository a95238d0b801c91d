// kelvo-ceph-exporter: start-up, then HTTP serving until serving fails.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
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
#include "common/duration.h"
#include "common/log.h"
#include "common/text.h"
#include "metrics/process_collector.h"
#include "metrics/registry.h"
#include "metrics/runtime_collector.h"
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

// Descriptors 0, 1 and 2 are open, if only on /dev/null: otherwise a client connection could be
// given descriptor 2 and receive the log.
void ensureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
}

// The soft limit of open descriptors raised to the hard limit: client connections and OSD
// exchanges take one each, and the usual soft default of 1024 is soon reached.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

#ifdef KELVO_TESTING_HOOKS
// Test builds only: KELVO_TESTING_HTTP_LIMITS="head=200ms idle=1s stall=1s slowhead=2s" shortens
// the server's time limits so that tests need not wait minutes.
void applyTestingLimits(app::ServerLimits& limits) {
  const char* text = std::getenv("KELVO_TESTING_HTTP_LIMITS");
  if (text == nullptr) return;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find(' ');
    std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = item.substr(0, eq);
    auto ns = parseDuration(item.substr(eq + 1));
    if (!ns) continue;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(*ns));
    if (name == "head") limits.headTimeout = ms;
    if (name == "idle") limits.idleTimeout = ms;
    if (name == "stall") limits.stallTimeout = ms;
    if (name == "slowhead") limits.slowHead = ms;
  }
}
#endif

// Registration of a fixed, valid set of names cannot fail; if it does, the program is broken.
void mustRegister(metrics::Registry& registry, std::shared_ptr<metrics::Collector> c) {
  if (auto r = registry.registerCollector(std::move(c)); !r) {
    log::line("registering collector: " + r.error().message());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ensureStandardDescriptors();
  // A closed standard error, or a client gone, must not end the process: writes just fail.
  std::signal(SIGPIPE, SIG_IGN);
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
                                                 config.timeout,
                                                 config.parallel, hostname, config.latencyBySize));

  int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
  boost::asio::io_context ioc(threads);

  app::SignalListener signals(ioc.get_executor(), config.cephSocketDir, config.timeout);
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

  raiseDescriptorLimit();
  app::ServerLimits limits;
  // Client connections never take the descriptors of the OSD exchanges: twice the scrape
  // parallelism, and room for the signal reports, the process collector's /proc reads and
  // the like.
  limits.reservedDescriptors =
      static_cast<size_t>(std::min<int64_t>(config.parallel, 1 << 20)) * 2 + 32;
#ifdef KELVO_TESTING_HOOKS
  applyTestingLimits(limits);
#endif
  app::Site site{hostname, args, *endpoint, webConfig, limits};
  auto server = config.webSystemdSocket
                    ? app::HttpServer::fromSystemd(ioc, std::move(site))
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
