// Durations: any text either fails with a "time: " error or reads as a count that prints back to
// a text reading as the same count; every count prints to a text that reads back as itself.
//
// Input: the text; its first 8 bytes are also taken as a count.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "common/duration.h"
#include "common/text.h"

using kelvo::formatDuration;
using kelvo::parseDuration;

namespace {

void roundTrip(int64_t ns) {
  const std::string text = formatDuration(ns);
  KELVO_REQUIRE(kelvo::isValidUtf8(text), text);
  auto back = parseDuration(text);
  KELVO_REQUIRE(back.has_value(), text);
  KELVO_REQUIRE(*back == ns, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size >= 8) {
    int64_t ns;
    std::memcpy(&ns, data, sizeof ns);
    roundTrip(ns);
  }

  auto v = parseDuration(text);
  if (!v) {
    KELVO_REQUIRE(v.error().message().starts_with("time: "), v.error().message());
    return 0;
  }
  roundTrip(*v);
  // A sign in front negates, or changes nothing.
  if (!text.empty() && text[0] != '-' && text[0] != '+') {
    auto minus = parseDuration("-" + std::string(text));
    KELVO_REQUIRE(minus.has_value() && *minus == -*v, text);
    auto plus = parseDuration("+" + std::string(text));
    KELVO_REQUIRE(plus.has_value() && *plus == *v, text);
  }
  return 0;
}
