// kelvo-bench-deflate: the gzip encoders the exporter could use, on one answer body.
//
//   kelvo-bench-deflate FILE [MIN_MS] [OUTDIR]
//
// For zlib (levels 1 and 6, streamed), ISA-L igzip (levels 0-3, streamed) and libdeflate
// (levels 1 and 6, whole buffer): CPU per run (at least MIN_MS of CPU, 300 by default), bytes
// out, and whether zlib's inflate gives the input back. Streamed encoders are fed in 16 KiB
// pieces, about the size of one family of a real answer. With OUTDIR each stream is also
// written there as CODEC-LEVEL.gz, for `gzip -t`.
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Both streamed encoders hand their input over in slices of this size; the last slice is shorter
// when the size is not a multiple of it.
constexpr size_t piece = 16 * 1024;

// Process CPU time, user plus system, in milliseconds: 1 s user and 250000 µs system give 1250.
double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// A window of 15 plus 16 makes zlib write a gzip header and trailer; the output is sized with
// deflateBound up front so one buffer takes the whole stream and avail_out never needs refilling.
// Z_FINISH goes with the last slice only, so rc reaches Z_STREAM_END only when all input has been
// given; with empty input the loop never runs and the result is false.
bool zlibGzip(int level, const std::string& in, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&zs, in.size()));
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  for (size_t at = 0; at < in.size(); at += piece) {
    const size_t n = std::min(piece, in.size() - at);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + at));
    zs.avail_in = static_cast<uInt>(n);
    rc = deflate(&zs, at + n == in.size() ? Z_FINISH : Z_NO_FLUSH);
  }
  // Trims the buffer to the bytes actually written.
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// Levels 1 to 3 need a working buffer of the library's default size for that level; level 0 gets
// size 0 and so no buffer.
size_t isalBuffer(int level) {
  switch (level) {
    case 1: return ISAL_DEF_LVL1_DEFAULT;
    case 2: return ISAL_DEF_LVL2_DEFAULT;
    case 3: return ISAL_DEF_LVL3_DEFAULT;
    default: return 0;
  }
}

// The output buffer is the input plus an eighth plus 1024 bytes, e.g. 40000 bytes in give 46024
// bytes of room. A slice not fully consumed is a failure, and success needs the stream to have
// reached its end state after the slice flagged end_of_stream.
bool isalGzip(int level, const std::string& in, std::string& out) {
  auto zs = std::make_unique<isal_zstream>();
  std::vector<uint8_t> levelBuf(isalBuffer(level));
  isal_deflate_init(zs.get());
  zs->level = static_cast<uint32_t>(level);
  // An empty level buffer is passed as null rather than a pointer into an empty vector.
  zs->level_buf = levelBuf.empty() ? nullptr : levelBuf.data();
  zs->level_buf_size = static_cast<uint32_t>(levelBuf.size());
  zs->gzip_flag = IGZIP_GZIP;
  out.resize(in.size() + in.size() / 8 + 1024);
  zs->next_out = reinterpret_cast<uint8_t*>(out.data());
  zs->avail_out = static_cast<uint32_t>(out.size());
  for (size_t at = 0; at < in.size(); at += piece) {
    const size_t n = std::min(piece, in.size() - at);
    zs->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data() + at));
    zs->avail_in = static_cast<uint32_t>(n);
    zs->end_of_stream = at + n == in.size();
    if (isal_deflate(zs.get()) != COMP_OK || zs->avail_in != 0) return false;
  }
  out.resize(out.size() - zs->avail_out);
  return zs->internal_state.state == ZSTATE_END;
}

// Compresses the whole buffer in one call; the library returns 0 when the output does not fit,
// hence the check on n. The compressor is freed before the result is looked at, on both paths.
bool libdeflateGzip(int level, const std::string& in, std::string& out) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  if (!c) return false;
  out.resize(libdeflate_gzip_compress_bound(c, in.size()));
  const size_t n = libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  out.resize(n);
  return n != 0;
}

// A window of 16 plus MAX_WBITS accepts a gzip wrapper; inflate runs in 64 KiB chunks until it
// returns anything but Z_OK. Unless the stream ended and every input byte was used, a fixed
// one-byte string is returned instead of the partial output.
std::string gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  std::vector<char> buf(1 << 16);
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END && z.avail_in == 0 ? out : std::string("\x01");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fputs("usage: kelvo-bench-deflate FILE [MIN_MS] [OUTDIR]\n", stderr);
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  const std::string in = std::move(ss).str();
  // atof gives 0 for text that is not a number, leaving only the five-run minimum.
  const double minMs = argc >= 3 ? std::atof(argv[2]) : 300;
  const std::string outDir = argc == 4 ? argv[3] : "";
  // Checked after reading, so both an unopenable file and an empty one end here.
  if (!f || in.empty()) {
    std::fprintf(stderr, "kelvo-bench-deflate: cannot read %s\n", argv[1]);
    return 1;
  }
  struct Codec {
    const char* name;
    int level;
    std::function<bool(int, const std::string&, std::string&)> run;
  };
  const Codec codecs[] = {
      {"zlib", 1, zlibGzip},          {"zlib", 6, zlibGzip},          {"igzip", 0, isalGzip},
      {"igzip", 1, isalGzip},         {"igzip", 2, isalGzip},         {"igzip", 3, isalGzip},
      {"libdeflate", 1, libdeflateGzip}, {"libdeflate", 6, libdeflateGzip},
  };
  std::printf("bytes_in %zu\n", in.size());
  for (const Codec& c : codecs) {
    std::string out;
    // This first, untimed run makes the output that is checked and saved; the timed runs below
    // overwrite it with their own.
    if (!c.run(c.level, in, out)) {
      std::printf("%s %d failed\n", c.name, c.level);
      continue;
    }
    const bool same = gunzip(out) == in;
    if (!outDir.empty()) {
      // The temporary stream writes the file and closes it at the end of the statement.
      std::ofstream(outDir + "/" + c.name + "-" + std::to_string(c.level) + ".gz",
                    std::ios::binary)
          << out;
    }
    const double c0 = cpuMs();
    int runs = 0;
    double cpu = 0;
    // At least five runs and at least minMs of CPU: at 40 ms a run and a 300 ms minimum, the
    // seventh run leaves 280 ms, so an eighth is made, giving 320 ms and 40 ms per run.
    while (runs < 5 || cpu < minMs) {
      // A failure during timing ends the whole program with status 1.
      if (!c.run(c.level, in, out)) return 1;
      ++runs;
      cpu = cpuMs() - c0;
    }
    std::printf("%s %d bytes_out %zu cpu_ms_per_run %.3f runs %d roundtrip %s\n", c.name, c.level,
                out.size(), cpu / runs, runs, same ? "ok" : "DIFFERS");
  }
  return 0;
}
