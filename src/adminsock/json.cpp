/*
 * Implements the parts of Reader that are not inline: error reporting, classifying the next value,
 * matching literals, scanning strings and numbers, typed reads and skipping. Every read first
 * calls peek(), which looks at the first byte of the value without consuming it. A scan then moves
 * p_ past the value, and a conversion checks the value against the target type. The state they
 * share is the cursor p_, the nesting depth_, scratch_ for unescaped strings, and failed_/error_,
 * which keep only the first error. Any false return ends decoding, and the caller reads error().
 */
#include "adminsock/json.h"
#include "common/utf8.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace kelvo::adminsock::json {

namespace {

// A byte as Go's JSON reader shows it in its messages: 'x', '\n', '\x00'.
std::string quoteChar(char c) {
  // Bytes with a short escape are shown in that form between single quotes. For example, a newline
  // is shown as '\n' rather than as a raw line break.
  switch (c) {
    case '\'':
      return R"('\'')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    case '\b':
      return R"('\b')";
    case '\f':
      return R"('\f')";
    default:
      break;
  }
  const auto u = static_cast<unsigned char>(c);
  // Printable ASCII is shown as is. Any other byte is shown as two lower-case hex digits: byte
  // 0xC3 gives u >> 4 = 12 and u & 15 = 3, so '\xc3'.
  if (u >= 0x20 && u < 0x7f) return std::string{'\'', c, '\''};
  static constexpr char hex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', hex[u >> 4], hex[u & 15], '\''};
}

// Long numbers are shortened in messages.
std::string shorten(std::string_view s) {
  constexpr size_t limit = 64;
  // A 70-byte token is shown as its first 64 bytes followed by "...".
  if (s.size() <= limit) return std::string(s);
  return std::string(s.substr(0, limit)) + "...";
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// scanString rejects lone surrogates and combines surrogate pairs first, so cp is at most 0x10FFFF
// here. For example, cp 0xE9 falls in the two-byte branch and gives 0xC3 0xA9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a number out of a double's range (as from_chars found) is too large rather than too
// small: a number of at least 1 cannot underflow and one below 1 cannot overflow, so the power of
// ten of its first significant digit decides.
bool overflows(std::string_view token) {
  // Expects a token that scanNumber has already accepted, so it is non-empty and follows the
  // grammar. For "123e400", magnitude 2 plus exponent 400 is 402, which is at least 0, so the
  // number is too large. For "0.001e-400", magnitude -3 plus exponent -400 is negative, so the
  // number is too small.
  size_t i = token.front() == '-' ? 1 : 0;
  int64_t magnitude;  // the power of ten of the first significant digit, without the exponent
  size_t intStart = i;
  while (i < token.size() && isDigit(token[i])) ++i;
  size_t intEnd = i;
  size_t firstNonZero = intStart;
  while (firstNonZero < intEnd && token[firstNonZero] == '0') ++firstNonZero;
  if (firstNonZero < intEnd) {
    magnitude = static_cast<int64_t>(intEnd - firstNonZero) - 1;
  } else {
    // With an integer part of zero, each leading zero after the point lowers the power by one:
    // "0.05" gives -2.
    magnitude = -1;
    if (i < token.size() && token[i] == '.') {
      ++i;
      while (i < token.size() && token[i] == '0') {
        ++i;
        --magnitude;
      }
    }
  }
  while (i < token.size() && token[i] != 'e' && token[i] != 'E') ++i;
  int64_t exponent = 0;
  if (i < token.size()) {
    ++i;
    bool negative = false;
    // scanNumber guarantees at least one digit after the exponent sign, so this index stays inside
    // the token.
    if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
    for (; i < token.size(); ++i) {
      // Growth stops at 2^40 so the product cannot overflow int64_t. Past that bound, only the
      // sign of the sum decides the result.
      if (exponent < (int64_t{1} << 40)) exponent = exponent * 10 + (token[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent >= 0;
}

}  // namespace

// False and True both read as "bool". The final "value" covers an enumerator value this switch
// does not list.
std::string_view typeName(Type t) {
  switch (t) {
    case Type::Null:
      return "null";
    case Type::False:
    case Type::True:
      return "bool";
    case Type::Number:
      return "number";
    case Type::String:
      return "string";
    case Type::Array:
      return "array";
    case Type::Object:
      return "object";
  }
  return "value";
}

// Returns false in every case so that callers can write return fail(...). A later failure never
// replaces the first message.
bool Reader::fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(message);
  }
  return false;
}

// The offset counts from the start of the input. A position at or past the end reports an
// unexpected end instead.
bool Reader::failAt(const char* at, std::string_view what) {
  if (at >= end_) return failEnd();
  return fail("invalid character " + quoteChar(*at) + " " + std::string(what) + " at offset " +
              std::to_string(at - begin_));
}

bool Reader::failEnd() {
  return fail("unexpected end of JSON input");
}

// peek() leaves p_ at the first byte of the offending value, so the offset points there.
bool Reader::failType(Type got, std::string_view want) {
  return fail("cannot decode " + std::string(typeName(got)) + " into " + std::string(want) +
              " at offset " + std::to_string(p_ - begin_));
}

bool Reader::failNumber(std::string_view number, std::string_view want) {
  return fail("cannot decode number " + shorten(number) + " into " + std::string(want));
}

// Consumes only white space. The value itself stays in place for the read that follows.
bool Reader::peek(Type& type) {
  skipSpace();
  if (p_ >= end_) return failEnd();
  switch (*p_) {
    case '{':
      type = Type::Object;
      return true;
    case '[':
      type = Type::Array;
      return true;
    case '"':
      type = Type::String;
      return true;
    case 't':
      type = Type::True;
      return true;
    case 'f':
      type = Type::False;
      return true;
    case 'n':
      type = Type::Null;
      return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      type = Type::Number;
      return true;
    default:
      return failAt(p_, "looking for beginning of value");
  }
}

// Each byte is checked for the end of input before it is compared. For example, "nul" at the end
// of the input reports an unexpected end, while "nulx" reports the 'x'.
bool Reader::literal(std::string_view word) {
  // The first byte was seen by peek().
  for (size_t i = 1; i < word.size(); ++i) {
    if (p_ + i >= end_) return failEnd();
    if (p_[i] != word[i]) {
      return failAt(p_ + i,
                    "in literal " + std::string(word) + " (expecting " + quoteChar(word[i]) + ")");
    }
  }
  p_ += word.size();
  return true;
}

// Enforces maxDepth on the slow path. This bounds the recursion of skipValue() as well as the
// caller's own nesting.
bool Reader::enterSlow() {
  if (depth_ >= maxDepth) {
    return fail("exceeded max depth of " + std::to_string(maxDepth) + " at offset " +
                std::to_string(p_ - begin_));
  }
  return enter();
}

// Reached when the inline fast path did not find the expected bracket, or when the depth limit was
// reached. A null sets isNull and returns true without entering a container, so depth_ and opened_
// stay unchanged.
bool Reader::beginSlow(bool& isNull, Type want) {
  Type t = Type::Null;
  if (!peek(t)) return false;
  isNull = t == Type::Null;
  if (isNull) return literal("null");
  if (t != want) return failType(t, want == Type::Object ? "an object" : "a list");
  return enterSlow();
}

// When an earlier read has already failed, that error is kept and no second message is built.
bool Reader::keyError(bool afterKey) {
  if (failed_) return false;
  if (p_ >= end_) return failEnd();
  return failAt(p_, afterKey ? "after object key" : "looking for beginning of object key string");
}

bool Reader::memberError() {
  if (p_ >= end_) return failEnd();
  return failAt(p_, "after object key:value pair");
}

bool Reader::elementError() {
  if (p_ >= end_) return failEnd();
  return failAt(p_, "after array element");
}

// As long as no escape is seen, the result is a view of the input. On the first escape, the text
// so far is copied into scratch_, and everything after it is appended there. A later scan
// overwrites scratch_, so a view into it is valid only until then. Without `out`, the string is
// only validated.
bool Reader::scanString(std::string_view* out) {
  const char* start = ++p_;  // past the opening quote
  bool escaped = false;
  for (;;) {
    p_ = detail::plainRun(p_, end_);
    if (p_ >= end_) return failEnd();
    switch (detail::stringClasses[static_cast<unsigned char>(*p_)]) {
      case 1: {  // closing quote
        if (out != nullptr) {
          if (escaped) {
            *out = scratch_;
          } else {
            *out = std::string_view(start, p_ - start);
          }
        }
        ++p_;
        return true;
      }
      case 2: {  // escape
        if (out != nullptr && !escaped) scratch_.assign(start, p_ - start);
        escaped = true;
        if (p_ + 1 >= end_) return failEnd();
        const char e = p_[1];
        char plain = 0;
        switch (e) {
          case '"':
          case '\\':
          case '/':
            plain = e;
            break;
          case 'b':
            plain = '\b';
            break;
          case 'f':
            plain = '\f';
            break;
          case 'n':
            plain = '\n';
            break;
          case 'r':
            plain = '\r';
            break;
          case 't':
            plain = '\t';
            break;
          case 'u':
            break;
          default:
            return failAt(p_ + 1, "in string escape code");
        }
        if (e != 'u') {
          if (out != nullptr) scratch_.push_back(plain);
          p_ += 2;
          break;
        }
        // \uXXXX, and for a high surrogate the \uXXXX of its low half.
        auto hex4 = [&](const char* at, uint32_t& v) {
          v = 0;
          for (int i = 0; i < 4; ++i) {
            if (at + i >= end_) return failEnd();
            const int h = hexValue(at[i]);
            if (h < 0) return failAt(at + i, "in \\u hexadecimal character escape");
            v = v * 16 + static_cast<uint32_t>(h);
          }
          return true;
        };
        uint32_t cp;
        if (!hex4(p_ + 2, cp)) return false;
        const char* escStart = p_;
        p_ += 6;
        // A low surrogate is valid only as the second half of a pair.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail("invalid \\u escape: lone low surrogate at offset " +
                      std::to_string(escStart - begin_));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
            return fail("invalid \\u escape: high surrogate without its low half at offset " +
                        std::to_string(escStart - begin_));
          }
          uint32_t low;
          if (!hex4(p_ + 2, low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) {
            return fail("invalid \\u escape: high surrogate without its low half at offset " +
                        std::to_string(escStart - begin_));
          }
          p_ += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) appendUtf8(scratch_, cp);
        break;
      }
      case 3:
        return failAt(p_, "in string literal");
      default: {  // non-ASCII: must be one valid UTF-8 sequence
        // The code treats a decoded size of 0 as an invalid sequence. A valid sequence is copied
        // as it is, without re-encoding.
        const size_t n = decodeUtf8(std::string_view(p_, static_cast<size_t>(end_ - p_))).size;
        if (n == 0) return fail("invalid UTF-8 in string at offset " + std::to_string(p_ - begin_));
        if (out != nullptr && escaped) scratch_.append(p_, n);
        p_ += n;
        break;
      }
    }
    // After an escape, plain runs go to the scratch text as well.
    if (escaped && out != nullptr) {
      const char* p = detail::plainRun(p_, end_);
      scratch_.append(p_, p - p_);
      p_ = p;
    }
  }
}

// The token ends at the first byte the grammar cannot continue with. For "012", the token is "0",
// and the '1' is left for the caller's next check to reject. p_ moves only on success.
bool Reader::scanNumber(std::string_view& token, bool& integral) {
  const char* start = p_;
  const char* p = p_;
  if (*p == '-') ++p;
  if (p >= end_) return failEnd();
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    ++p;
    while (p < end_ && isDigit(*p)) ++p;
  } else {
    return failAt(p, "in numeric literal");
  }
  integral = true;
  if (p < end_ && *p == '.') {
    ++p;
    if (p >= end_) return failEnd();
    if (!isDigit(*p)) return failAt(p, "after decimal point in numeric literal");
    while (p < end_ && isDigit(*p)) ++p;
    integral = false;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p >= end_) return failEnd();
    if (!isDigit(*p)) return failAt(p, "in exponent of numeric literal");
    while (p < end_ && isDigit(*p)) ++p;
    integral = false;
  }
  p_ = p;
  token = std::string_view(start, p - start);
  return true;
}

bool Reader::readString(std::string& out) {
  Type t = Type::Null;
  if (!peek(t)) return false;
  if (t == Type::Null) return literal("null");
  if (t != Type::String) return failType(t, "a text field");
  std::string_view s;
  if (!scanString(&s)) return false;
  out.assign(s);
  return true;
}

// Reached when the inline fast path declines. That happens for 18 or more digits, for a leading
// zero followed by a digit, for a fraction or exponent, and for anything that is not a number.
bool Reader::readInt64Slow(int64_t& out) {
  Type t = Type::Null;
  if (!peek(t)) return false;
  if (t == Type::Null) return literal("null");
  if (t != Type::Number) return failType(t, "an integer field");
  std::string_view token;
  bool integral = true;
  if (!scanNumber(token, integral)) return false;
  if (!integral) return failNumber(token, "an integer field");
  const bool negative = token.front() == '-';
  const std::string_view digits = token.substr(negative ? 1 : 0);
  // Accumulate the magnitude as unsigned; 19 digits always fit in 64 bits.
  if (digits.size() > 19) return failNumber(token, "an integer field");
  uint64_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
  // The negative range is one larger than the positive range. "-9223372036854775808" gives v =
  // 2^63, and 0 - v converts to the minimum int64_t value.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return failNumber(token, "an integer field");
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool Reader::readUint64(uint64_t& out) {
  Type t = Type::Null;
  if (!peek(t)) return false;
  if (t == Type::Null) return literal("null");
  if (t != Type::Number) return failType(t, "an unsigned integer field");
  std::string_view token;
  bool integral = true;
  if (!scanNumber(token, integral)) return false;
  // The '-' test also rejects "-0". The test of more than 20 digits rejects tokens that cannot fit
  // before they are accumulated.
  if (!integral || token.front() == '-' || token.size() > 20) {
    return failNumber(token, "an unsigned integer field");
  }
  uint64_t v = 0;
  for (char c : token) {
    const auto d = static_cast<uint64_t>(c - '0');
    // Rejects a step that would pass the maximum. For 18446744073709551616, the last step has v =
    // 1844674407370955161, which is greater than (max - 6) / 10 = 1844674407370955160.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      return failNumber(token, "an unsigned integer field");
    }
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool Reader::readDouble(double& out) {
  Type t = Type::Null;
  if (!peek(t)) return false;
  if (t == Type::Null) return literal("null");
  if (t != Type::Number) return failType(t, "a float field");
  std::string_view token;
  bool integral = true;
  if (!scanNumber(token, integral)) return false;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  // The range error is split into two cases. Overflow fails, for example with "number 1e400 out of
  // range", while underflow such as 1e-400 reads as a zero with the token's sign.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(token)) return fail("number " + shorten(token) + " out of range");
    v = token.front() == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != token.data() + token.size()) {
    return failNumber(token, "a float field");
  }
  out = v;
  return true;
}

// The deadline is checked once per skipped value, including each nested member and element. After
// a loop ends, failed_ tells a normal close apart from an error, because nextMember() and
// element() return false in both cases.
bool Reader::skipValue() {
  Type t = Type::Null;
  if (!onTime() || !peek(t)) return false;
  switch (t) {
    case Type::Object:
      if (!enterSlow()) return false;
      while (nextMember<false>(nullptr)) {
        if (!skipValue()) return false;
      }
      return !failed_;
    case Type::Array:
      if (!enterSlow()) return false;
      while (element()) {
        if (!skipValue()) return false;
      }
      return !failed_;
    case Type::String:
      return scanString(nullptr);
    case Type::Number: {
      std::string_view token;
      bool integral = true;
      return scanNumber(token, integral);
    }
    case Type::True:
      return literal("true");
    case Type::False:
      return literal("false");
    case Type::Null:
      return literal("null");
  }
  return false;
}

bool Reader::skip() {
  return skipValue();
}

// White space is skipped before taking the start, and skipValue() stops right after the value's
// last byte. The view therefore holds just the value.
bool Reader::raw(std::string_view& out) {
  skipSpace();
  const char* start = p_;
  if (!skipValue()) return false;
  out = std::string_view(start, p_ - start);
  return true;
}

// Only JSON white space may follow the top-level value. Any other byte is reported with its
// offset.
bool Reader::finish() {
  skipSpace();
  if (p_ != end_) return failAt(p_, "after top-level value");
  return true;
}

}  // namespace kelvo::adminsock::json
