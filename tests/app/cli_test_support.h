// Helpers for the tests of the signal reports: a bounded event loop.
#pragma once

#include <chrono>
#include <functional>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace kelvo::app::testing {

// Runs `ioc` until `done()` holds; fails the test after a generous bound instead of hanging.
inline void runUntil(boost::asio::io_context& ioc, const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) {
      FAIL() << "gave up waiting";
    }
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kelvo::app::testing
