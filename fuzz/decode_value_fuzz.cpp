// Single BlueStore values, as the counter export reads them: a plain counter or a latency object.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adminsock/decode.h"
#include "check.h"

using namespace kelvo::adminsock;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (auto v = decodeCounterValue(raw)) KELVO_REQUIRE(std::isfinite(*v), raw);
  if (auto l = decodeLatencyValue(raw)) KELVO_REQUIRE(std::isfinite(l->Sum), raw);
  return 0;
}
