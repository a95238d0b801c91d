/*
 * Checks that lengthField and readLengthField are inverses, writing and reading a 32-bit length as
 * four bytes with the most significant first.
 */
#include "adminsock/length_field.h"

#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace kelvo::adminsock {
namespace {

TEST(LengthField, BigEndianBothWays) {
  struct Case {
    uint32_t length;
    std::string bytes;
  };
  for (const Case& c : {
           Case{0, std::string(4, '\0')},
           Case{0x4910, std::string("\0\0\x49\x10", 4)},
           Case{67108865, std::string("\x04\0\0\x01", 4)},  // one past the largest accepted
           Case{0x80000000, std::string("\x80\0\0\0", 4)},  // high bits: no sign extension
           Case{0xFFFFFFFF, "\xff\xff\xff\xff"},
       }) {
    EXPECT_EQ(lengthField(c.length), c.bytes) << c.length;
    std::array<unsigned char, 4> field{};
    // Each byte is copied through unsigned char, so bytes such as 0x80 and 0xff keep their value
    // in the array.
    for (size_t i = 0; i < field.size(); ++i) field[i] = static_cast<unsigned char>(c.bytes[i]);
    EXPECT_EQ(readLengthField(field), c.length) << c.length;
  }
}

}  // namespace
}  // namespace kelvo::adminsock
