/*
 * Checks, repairs and quotes UTF-8 text by walking the string one sequence at a time with
 * decodeUtf8, which reports an undecodable position with size 0. isValidUtf8 stops at the first
 * such position. toValidUtf8 and quote step over a single byte there and carry on, so neither
 * fails on bad input. For each decoded code point, quote picks a named escape, the raw bytes or a
 * numeric escape, using isPrintable to decide.
 */
#include "common/text.h"

#include <cstdint>
#include <cstdio>

#include "common/utf8.h"

namespace kelvo {
namespace {

// Refuses C0 and C1 controls, DEL, the soft hyphen, the line and paragraph separators, U+FEFF and
// the BMP private use block. The mask test also refuses the last two code points of every plane
// (U+FFFE, U+FFFF, U+1FFFE, …).
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;  // C1 controls
  if (r == 0xAD) return false;               // soft hyphen
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if ((r & 0xFFFE) == 0xFFFE) return false;      // noncharacters
  return true;
}

}  // namespace

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = decodeUtf8(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool lastInvalid = false;
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = decodeUtf8(s.substr(i));
    if (n == 0) {
      // A run of invalid bytes becomes one replacement character.
      if (!lastInvalid) out += "\xEF\xBF\xBD";
      lastInvalid = true;
      // Stepping one byte lets a valid sequence be found right after a broken one: "\xE2\x82A"
      // fails at 0xE2 and again at 0x82, giving one U+FFFD, then 'A'.
      ++i;
      continue;
    }
    lastInvalid = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = decodeUtf8(s.substr(i));
    if (n == 0) {
      // Each undecodable byte is escaped on its own, so 0xFF becomes \xff (lowercase hex).
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if (r < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace kelvo
