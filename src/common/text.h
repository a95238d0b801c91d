// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// True when `s` is valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

// `s` between double quotes with backslash escapes, the form of "%q" in our messages: \" and \\,
// \a \b \f \n \r \t \v, other control characters and invalid bytes as \xNN, non-printing
// characters as \uNNNN.
std::string quote(std::string_view s);

}  // namespace kelvo
