// kelvo-bench-deflate: what zlib alone spends to gzip one answer body, the way the exporter
// compresses (default level, gzip wrapper, 32 KiB window, memLevel 8).
//
//   kelvo-bench-deflate FILE [REPEAT]
//
// Runs at least REPEAT times (20) and at least 0.5 s of CPU, then prints
// "deflate bytes_in N bytes_out M repeat R cpu_ms_per_run C".
#include <sys/resource.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// One whole gzip stream of `in` into `out`, reusing out's capacity.
bool gzip(const std::string& in, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return false;
  }
  out.resize(deflateBound(&zs, in.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: kelvo-bench-deflate FILE [REPEAT]\n", stderr);
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  const std::string in = std::move(ss).str();
  const int repeat = argc == 3 ? std::atoi(argv[2]) : 20;
  if (!f || in.empty() || repeat < 1) {
    std::fprintf(stderr, "kelvo-bench-deflate: cannot read %s or bad repeat\n", argv[1]);
    return 1;
  }
  std::string out;
  if (!gzip(in, out)) return 1;  // warm-up: page in the input and the output buffer
  // At least REPEAT runs and half a second, so that small bodies are timed over many ticks.
  const double c0 = cpuMs();
  int runs = 0;
  double cpu = 0;
  while (runs < repeat || cpu < 500) {
    if (!gzip(in, out)) return 1;
    ++runs;
    cpu = cpuMs() - c0;
  }
  std::printf("deflate bytes_in %zu bytes_out %zu repeat %d cpu_ms_per_run %.3f\n", in.size(),
              out.size(), runs, cpu / runs);
  return 0;
}
