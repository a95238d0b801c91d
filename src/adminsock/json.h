// A strict, validating JSON reader that decodes in one pass, without a document tree, straight
// into the caller's records.
//
// Why our own: the answers must be checked against RFC 8259 as a whole, yet numbers that are
// skipped or kept raw may be of any size. simdjson 3.0.1 rejects 1e400 and integers beyond 64 bits
// for the whole document, and RapidJSON still rejects 1e400; with either, a BlueStore value of
// 1e400 or 18446744073709551616 would fail the entire perf dump instead of its own entry only.
// Here a number is only converted when a typed field asks for it.
//
// Grammar: RFC 8259 exactly (no leading zeros, trailing commas, NaN/Infinity or comments; control
// characters in strings and malformed escapes, lone surrogates included, are rejected; strings
// must be valid UTF-8). Nesting is bounded, so hostile input cannot exhaust the stack, and no byte
// outside the input is ever read.
//
// Usage: every read consumes the white space before its value. A failed read returns false and
// leaves the first error in error(); the caller then stops. Containers are walked with
//   if (!r.beginObject(isNull)) return false;   while (r.member(key)) {...read the value...}
//   if (r.failed()) return false;
// and the same with beginArray()/element().
#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvo::adminsock::json {

enum class Type { Null, False, True, Number, String, Array, Object };

// The JSON name of a type, as used in error texts ("string", "number", "object", ...).
std::string_view typeName(Type t);

// ASCII case-insensitive equality, for the keys of records (an exact match is also a match).
inline bool keyMatches(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  if (std::memcmp(key.data(), name.data(), key.size()) == 0) return true;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

namespace detail {

// Byte classes inside a string: 0 = plain, 1 = quote, 2 = backslash, 3 = control, 4 = non-ASCII.
inline constexpr auto stringClasses = [] {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = 3;
  t['"'] = 1;
  t['\\'] = 2;
  for (int i = 0x80; i < 0x100; ++i) t[i] = 4;
  return t;
}();

// The first byte at or after p that is not plain string content: a quote, a backslash, a control
// character or a non-ASCII byte. Eight bytes at a time while none of them is special.
inline const char* plainRun(const char* p, const char* end) {
  constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const auto zeroIn = [&](uint64_t x) { return (x - ones) & ~x & highs; };
    const uint64_t special = ((w - ones * 0x20) & ~w & highs) | zeroIn(w ^ (ones * '"')) |
                             zeroIn(w ^ (ones * '\\')) | (w & highs);
    if (special != 0) {
      // The lowest flagged byte is a true one: false flags only arise above a true one.
      if constexpr (std::endian::native == std::endian::little) {
        return p + std::countr_zero(special) / 8;
      }
      break;
    }
    p += 8;
  }
  while (p < end && stringClasses[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

}  // namespace detail

class Reader {
 public:
  static constexpr int maxDepth = 512;

  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The type of the next value, judged by its first byte; fails at the end of the input or on a
  // byte that cannot begin a value.
  bool peek(Type& type);

  // Opens an object (or takes a null, setting isNull). The members follow through member().
  bool beginObject(bool& isNull) {
    skipSpace();
    if (p_ < end_ && *p_ == '{' && depth_ < maxDepth) {
      isNull = false;
      return enter();
    }
    return beginSlow(isNull, Type::Object);
  }
  // The next member's key (unescaped; valid until the next call), positioned before its value.
  // False after the closing brace, or on failure.
  bool member(std::string_view& key) { return nextMember<false>(&key); }
  // As member(), but the key as written between its quotes, escapes in place (a view of the
  // input), for callers that write the text back as it was.
  bool rawMember(std::string_view& key) { return nextMember<true>(&key); }

  // Opens a list (or takes a null, setting isNull). The elements follow through element().
  bool beginArray(bool& isNull) {
    skipSpace();
    if (p_ < end_ && *p_ == '[' && depth_ < maxDepth) {
      isNull = false;
      return enter();
    }
    return beginSlow(isNull, Type::Array);
  }
  // True when another element follows, positioned before it. False after the closing bracket, or
  // on failure.
  bool element() {
    skipSpace();
    if (p_ < end_) {
      if (opened_) {
        opened_ = false;
        if (*p_ != ']') return true;
        return leave();
      }
      if (*p_ == ',') {
        ++p_;
        return true;
      }
      if (*p_ == ']') return leave();
    }
    return elementError();
  }

  // Typed values. A null leaves `out` as it is, except for the optional, which it empties.
  // Integers must be written without fraction or exponent and fit the type; floats may be any
  // number within the range of a double (a number too small for it reads as zero).
  bool readString(std::string& out);
  bool readInt64(int64_t& out) {
    // Fast path: up to 18 digits without leading zero, fraction or exponent, the common case.
    skipSpace();
    const char* p = p_;
    const bool negative = p < end_ && *p == '-';
    p += negative;
    if (p < end_ && *p >= '0' && *p <= '9') {
      uint64_t v = static_cast<uint64_t>(*p - '0');
      ++p;
      if (v != 0) {
        const char* stop = end_ - p > 17 ? p + 17 : end_;
        while (p < stop && *p >= '0' && *p <= '9') v = v * 10 + static_cast<uint64_t>(*p++ - '0');
      }
      if (p == end_ || !continuesNumber(*p)) {
        out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
        p_ = p;
        return true;
      }
    }
    return readInt64Slow(out);
  }
  bool readInt64(std::optional<int64_t>& out) {
    skipSpace();
    if (p_ < end_ && *p_ == 'n') {
      out.reset();
      return literal("null");
    }
    int64_t v = 0;
    if (!readInt64(v)) return false;
    out = v;
    return true;
  }
  bool readUint64(uint64_t& out);
  bool readDouble(double& out);

  // Skips one well-formed value of any kind.
  bool skip();
  // Skips one well-formed value and returns its exact bytes, without surrounding white space.
  bool raw(std::string_view& out);
  // Checks that nothing but white space remains.
  bool finish();

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  // Fails the read with the caller's own reason (a limit of the record being read, say).
  bool refuse(std::string message) { return fail(std::move(message)); }

  // A time limit for the whole reading: once it has passed, the next check fails with
  // "i/o timeout". Skipped values are checked here; callers that decode lists of their own call
  // onTime() per item. The clock is read every few thousand items, not on each.
  void setDeadline(std::chrono::steady_clock::time_point deadline) {
    deadline_ = deadline;
    timed_ = true;
  }
  bool onTime() {
    if (!timed_ || ++items_ % checkEvery != 0) return true;
    if (std::chrono::steady_clock::now() < deadline_) return true;
    return fail("i/o timeout");
  }

 private:
  bool fail(std::string message);
  bool failAt(const char* at, std::string_view what);  // "invalid character 'x' <what> at offset N"
  bool failEnd();
  bool failType(Type got, std::string_view want);
  bool failNumber(std::string_view number, std::string_view want);

  void skipSpace() {
    // Every white-space byte is <= ' '; other bytes there are errors found by the caller.
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }
  static bool continuesNumber(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E';
  }
  bool enter() {
    ++depth_;
    ++p_;
    opened_ = true;
    return true;
  }
  bool leave() {
    ++p_;
    --depth_;
    return false;
  }
  template <bool RawKey>
  bool nextMember(std::string_view* key) {
    skipSpace();
    if (p_ < end_) {
      if (opened_) {
        opened_ = false;
        if (*p_ == '}') return leave();
        return keyAndColon<RawKey>(key);
      }
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        return keyAndColon<RawKey>(key);
      }
      if (*p_ == '}') return leave();
    }
    return memberError();
  }
  template <bool RawKey>
  bool keyAndColon(std::string_view* key) {
    if (p_ >= end_ || *p_ != '"') return keyError(false);
    // A key without escapes is a view of the input.
    const char* q = detail::plainRun(p_ + 1, end_);
    if (q < end_ && *q == '"') {
      if (key != nullptr) *key = std::string_view(p_ + 1, q - p_ - 1);
      p_ = q + 1;
    } else {
      const char* start = p_ + 1;
      if (!scanString(RawKey ? nullptr : key)) return false;
      if (RawKey && key != nullptr) *key = std::string_view(start, p_ - 1 - start);
    }
    skipSpace();
    if (p_ >= end_ || *p_ != ':') return keyError(true);
    ++p_;
    return true;
  }

  bool beginSlow(bool& isNull, Type want);
  bool elementError();
  bool memberError();
  bool keyError(bool afterKey);
  bool readInt64Slow(int64_t& out);
  bool enterSlow();
  bool literal(std::string_view word);
  // Scans a string starting at its opening quote. With `out`, the unescaped text is returned
  // through it: a view into the input when there was no escape, else into scratch_.
  bool scanString(std::string_view* out);
  // Scans a number token; `integral` tells whether it has neither fraction nor exponent.
  bool scanNumber(std::string_view& token, bool& integral);
  bool skipValue();

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool opened_ = false;  // a container was just opened: its first member/element comes next
  bool failed_ = false;
  std::string error_;
  std::string scratch_;
  static constexpr uint64_t checkEvery = 4096;
  bool timed_ = false;
  uint64_t items_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace kelvo::adminsock::json
