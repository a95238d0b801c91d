// Decoding one UTF-8 sequence: the one decoder of the tree (the JSON reader's string scan, the
// socket pattern matcher, the JSON writer of the routes and the text helpers all use it).
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvo {

struct Utf8Sequence {
  char32_t codePoint = 0;
  size_t size = 0;  // 0: the bytes at the front are not a valid sequence
};

// The sequence at the front of `s` (not empty). Overlong forms, surrogates, code points above
// U+10FFFF and sequences cut off by the end of `s` are invalid. Inline: the JSON reader calls it
// for every non-ASCII byte of a string.
inline Utf8Sequence decodeUtf8(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {};
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return {};
  cp = (cp << 6) | (b(1) & 0x3F);
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return {cp, n};
}

}  // namespace kelvo
