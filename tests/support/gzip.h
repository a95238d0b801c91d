// gzip as a scraper reads it.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::test {

// The decompressed bytes of one whole gzip stream; fails the calling test when `in` is not one.
std::string gunzip(std::string_view in);

}  // namespace kelvo::test
