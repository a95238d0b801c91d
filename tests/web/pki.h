// A certificate authority and certificates made once per test program by make-test-pki.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_osd.h"

namespace kelvo::test {

inline const std::string& pkiDir() {
  static TempDir dir;
  static bool made = [] {
    std::string cmd = std::string(KELVO_MAKE_TEST_PKI) + " " + dir.path() + "/pki";
    return std::system(cmd.c_str()) == 0;
  }();
  EXPECT_TRUE(made) << "make-test-pki failed";
  static std::string pki = dir.path() + "/pki";
  return pki;
}

}  // namespace kelvo::test
