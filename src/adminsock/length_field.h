// The frame of an admin socket answer: the body's length in four bytes, big-endian, then the
// body.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kelvo::adminsock {

// The length announced by the four bytes of a length field.
constexpr uint32_t readLengthField(std::span<const unsigned char, 4> field) {
  return uint32_t{field[0]} << 24 | uint32_t{field[1]} << 16 | uint32_t{field[2]} << 8 |
         uint32_t{field[3]};
}

// The four bytes that announce a body of `length` bytes.
inline std::string lengthField(uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

}  // namespace kelvo::adminsock
