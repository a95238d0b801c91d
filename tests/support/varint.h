// Base-128 varints and the messages of a length-delimited protocol-buffer body, read by hand so
// that the tests do not trust the writer's library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvo::test {

// The varint at `at`, which moves past it; nullopt when it is cut off or longer than 64 bits.
inline std::optional<uint64_t> readVarint(std::string_view in, size_t& at) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
    const auto b = static_cast<unsigned char>(in[at++]);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// The messages of a body of varint-length-prefixed messages; nullopt when a length is cut off
// or a message runs past the end.
inline std::optional<std::vector<std::string_view>> splitDelimited(std::string_view body) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < body.size()) {
    const auto len = readVarint(body, at);
    if (!len || *len > body.size() - at) return std::nullopt;
    out.push_back(body.substr(at, *len));
    at += *len;
  }
  return out;
}

}  // namespace kelvo::test
