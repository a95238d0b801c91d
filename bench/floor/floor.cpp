// kelvo-bench-floor: the least work any exporter must do for one scrape of an OSD host, as a
// yardstick for the exporter. For every OSD, the two exchanges (histogram dump, then perf dump)
// with a validating JSON pass over each body, at most `parallel` OSDs at a time, on one thread;
// no timers, no decoding into records, no metrics, no HTTP.
//
//   kelvo-bench-floor --dir D [--parallel 16] [--repeat 20] [--warmup 2]
//
// Prints one line per scrape, "scrape I wall_ms W cpu_ms C", then
// "floor osds N parallel P scrapes R wall_ms_median W cpu_ms_per_scrape C bytes_per_scrape B".
// Exits with 1 when an exchange fails or a body is not valid JSON.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adminsock/discovery.h"
#include "adminsock/exchange.h"
#include "adminsock/json.h"
#include "adminsock/length_field.h"

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string dir;
  int parallel = 16;
  int repeat = 20;
  int warmup = 2;
};

bool parseInt(std::string_view s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::string_view value = argv[i + 1];
    if (flag == "--dir") {
      o.dir = value;
    } else if (flag == "--parallel") {
      if (!parseInt(value, o.parallel) || o.parallel < 1) return false;
    } else if (flag == "--repeat") {
      if (!parseInt(value, o.repeat) || o.repeat < 1) return false;
    } else if (flag == "--warmup") {
      if (!parseInt(value, o.warmup)) return false;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !o.dir.empty();
}

double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

struct Scrape {
  explicit Scrape(const std::vector<kelvo::adminsock::OsdSocket>& all) : osds(all) {}
  const std::vector<kelvo::adminsock::OsdSocket>& osds;
  size_t next = 0;
  uint64_t bytes = 0;
  std::string error;
};

// One exchange: connect, the command and its zero byte, the length, the body, close (by the
// socket's destructor). `body` is reused from one exchange to the next.
asio::awaitable<bool> exchange(const std::string& path, std::string_view command,
                               std::vector<char>& body, Scrape& s) {
  stream_protocol::socket sock(co_await asio::this_coro::executor);
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    if (s.error.empty()) s.error = path + ": " + std::string(step) + ": " + ec.message();
    return false;
  };
  if (auto [ec] = co_await sock.async_connect(stream_protocol::endpoint(path), noThrow); ec) {
    co_return fail("dial", ec);
  }
  static constexpr char zero = '\0';
  std::array<asio::const_buffer, 2> request{asio::buffer(command), asio::buffer(&zero, 1)};
  if (auto [ec, n] = co_await asio::async_write(sock, request, noThrow); ec) {
    co_return fail("write", ec);
  }
  unsigned char len[4];
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(len), noThrow); ec) {
    co_return fail("read length", ec);
  }
  const uint32_t size = kelvo::adminsock::readLengthField(len);
  if (size == 0 || size > kelvo::adminsock::maxResponseBytes) {
    if (s.error.empty()) s.error = path + ": bad length " + std::to_string(size);
    co_return false;
  }
  body.resize(size);
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(body), noThrow); ec) {
    co_return fail("read body", ec);
  }
  kelvo::adminsock::json::Reader r(std::string_view(body.data(), body.size()));
  if (!r.skip() || !r.finish()) {
    if (s.error.empty()) s.error = path + ": parse: " + r.error();
    co_return false;
  }
  s.bytes += size;
  co_return true;
}

// One of `parallel` workers: takes the next OSD until none is left.
asio::awaitable<void> worker(Scrape& s) {
  std::vector<char> body;
  while (s.next < s.osds.size()) {
    const std::string& path = s.osds[s.next++].Path;
    if (co_await exchange(path, kelvo::adminsock::histogramDumpCommand, body, s)) {
      co_await exchange(path, kelvo::adminsock::perfDumpCommand, body, s);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, o)) {
    std::fputs("usage: kelvo-bench-floor --dir D [--parallel 16] [--repeat 20] [--warmup 2]\n",
               stderr);
    return 2;
  }
  auto osds = kelvo::adminsock::discoverOSDs(o.dir);
  if (!osds || osds->empty()) {
    std::fprintf(stderr, "kelvo-bench-floor: no OSD sockets in %s\n", o.dir.c_str());
    return 1;
  }

  asio::io_context ioc(1);
  std::vector<double> walls;
  double cpuTotal = 0;
  uint64_t bytes = 0;
  for (int i = -o.warmup; i < o.repeat; ++i) {
    Scrape s(*osds);
    const double cpu0 = cpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    const size_t workers = std::min<size_t>(static_cast<size_t>(o.parallel), osds->size());
    for (size_t w = 0; w < workers; ++w) asio::co_spawn(ioc, worker(s), asio::detached);
    ioc.run();
    ioc.restart();
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuMs() - cpu0;
    if (!s.error.empty()) {
      std::fprintf(stderr, "kelvo-bench-floor: %s\n", s.error.c_str());
      return 1;
    }
    if (i < 0) continue;
    std::printf("scrape %d wall_ms %.3f cpu_ms %.3f\n", i + 1, wall, cpu);
    walls.push_back(wall);
    cpuTotal += cpu;
    bytes = s.bytes;
  }
  std::sort(walls.begin(), walls.end());
  const size_t n = walls.size();
  const double median = n % 2 ? walls[n / 2] : (walls[n / 2 - 1] + walls[n / 2]) / 2;
  std::printf(
      "floor osds %zu parallel %d scrapes %d wall_ms_median %.3f cpu_ms_per_scrape %.3f "
      "bytes_per_scrape %llu\n",
      osds->size(), o.parallel, o.repeat, median, cpuTotal / o.repeat,
      static_cast<unsigned long long>(bytes));
  return 0;
}
