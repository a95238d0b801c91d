// An invariant that must hold for every input: a broken one stops the fuzzer with the input saved.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kelvo::fuzz {

[[noreturn]] inline void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s\n  %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace kelvo::fuzz

#define KELVO_REQUIRE(cond, detail)                      \
  do {                                                   \
    if (!(cond)) ::kelvo::fuzz::broken(#cond, (detail)); \
  } while (false)
