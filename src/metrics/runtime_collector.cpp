// The runtime families: what the C++ runtime of this program looks like at each gather.
#include <gnu/libc-version.h>
#include <malloc.h>

#include <boost/version.hpp>

#include "metrics/proc_files.h"
#include "metrics/runtime_collector.h"

namespace kelvo::metrics {
namespace {

// Reports the process's own runtime as gauges at each gather: the thread count from
// /proc/self/status, four glibc allocator figures from mallinfo2, and an info gauge whose single
// label carries a toolchain string built once per collector. collect sends everything
// synchronously before its only co_return. A figure that can't be read, or that newConstMetric
// refuses, is left out rather than failing the gather.
std::string toolchainVersion() {
#if defined(__clang__)
  std::string v = "clang++ " __clang_version__;
#elif defined(__GNUC__)
  std::string v = "g++ " __VERSION__;
#else
  std::string v = "unknown compiler";
#endif
#if defined(_GLIBCXX_RELEASE)
  // Builds against libstdc++ add the library's major release and, in parentheses, the value of its
  // __GLIBCXX__ stamp macro.
  v += ", libstdc++ " + std::to_string(_GLIBCXX_RELEASE) + " (" + std::to_string(__GLIBCXX__) + ")";
#endif
  v += ", glibc ";
  v += gnu_get_libc_version();
  // BOOST_VERSION packs major*100000 + minor*100 + patch; the three divisions split it back into
  // dotted form.
  v += ", Boost " + std::to_string(BOOST_VERSION / 100000) + "." +
       std::to_string(BOOST_VERSION / 100 % 1000) + "." + std::to_string(BOOST_VERSION % 100);
  return v;
}

class RuntimeCollector final : public Collector {
 public:
  void describe(std::vector<const Desc*>& out) const override {
    for (const Desc* d : {&threads_, &arena_, &inUse_, &free_, &mmapped_, &info_}) out.push_back(d);
  }

  boost::asio::awaitable<void> collect(MetricSink& sink) override {
    // A metric that newConstMetric refuses is dropped silently, so one bad figure never fails the
    // gather.
    auto gauge = [&](const Desc& d, double v, std::vector<std::string> labels = {}) {
      if (auto m = newConstMetric(d, MetricType::Gauge, v, std::move(labels))) {
        sink.send(std::move(*m));
      }
    };
    // If /proc can't be read or its Threads line isn't parsed, cpp_threads is simply absent from
    // this gather.
    if (auto status = readProcFile("/proc/self/status")) {
      if (auto n = parseStatusThreads(*status)) gauge(threads_, static_cast<double>(*n));
    }
    // mallinfo2 gives size_t fields, avoiding the int overflow of mallinfo: arena is the
    // non-mmapped heap, uordblks allocated, fordblks free, hblkhd mmapped bytes.
    struct mallinfo2 mi = ::mallinfo2();
    gauge(arena_, static_cast<double>(mi.arena));
    gauge(inUse_, static_cast<double>(mi.uordblks));
    gauge(free_, static_cast<double>(mi.fordblks));
    gauge(mmapped_, static_cast<double>(mi.hblkhd));
    // The info gauge is the constant 1; what it carries is the version label.
    gauge(info_, 1, {version_});
    // Every sample was sent synchronously above, so returning here meets the rule that collect end
    // after its last sample.
    co_return;
  }

 private:
  // Built once per collector, not at each gather.
  std::string version_ = toolchainVersion();
  Desc threads_{"cpp_threads", "Number of operating-system threads of the process.", {}};
  Desc arena_{"cpp_memstats_arena_bytes",
              "Bytes the allocator's arenas obtained from the operating system, not counting "
              "chunks mapped on their own.",
              {}};
  Desc inUse_{"cpp_memstats_heap_inuse_bytes",
              "Bytes in chunks of the allocator's arenas that are allocated.",
              {}};
  Desc free_{
      "cpp_memstats_heap_free_bytes", "Bytes in free chunks that the allocator's arenas hold.", {}};
  Desc mmapped_{"cpp_memstats_mmapped_bytes",
                "Bytes in chunks the allocator mapped from the operating system on their own.",
                {}};
  Desc info_{"cpp_info",
             "Versions of the compiler, C++ library, C library and Boost of the program.",
             {"version"}};
};

}  // namespace

std::shared_ptr<Collector> newRuntimeCollector() {
  return std::make_shared<RuntimeCollector>();
}

}  // namespace kelvo::metrics
