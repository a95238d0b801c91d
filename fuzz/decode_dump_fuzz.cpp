// Both dump answers decoded from any bytes: no crash, no read outside the input, and whatever
// the perf dump keeps raw is itself one well-formed JSON value that the value decoders accept
// without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adminsock/decode.h"
#include "adminsock/json.h"
#include "check.h"

using namespace kelvo::adminsock;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto histograms = decodeHistogramDump(body);
  if (!histograms) KELVO_REQUIRE(!histograms.error().message().empty(), body);

  auto bluestore = decodePerfDump(body);
  if (!bluestore) {
    KELVO_REQUIRE(!bluestore.error().message().empty(), body);
    return 0;
  }
  for (const auto& [name, raw] : *bluestore) {
    json::Reader r(raw);
    KELVO_REQUIRE(r.skip() && r.finish(), raw);
    // Raw values are stored without the white space around them.
    KELVO_REQUIRE(!raw.empty() && raw.front() != ' ' && raw.back() != ' ', raw);
    (void)decodeCounterValue(raw);
    (void)decodeLatencyValue(raw);
  }
  return 0;
}
