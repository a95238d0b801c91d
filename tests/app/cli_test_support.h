// Helpers for the tests of the signal reports: a captured log and a bounded event loop.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "common/log.h"
#include "support/fake_osd.h"

namespace kelvo::app::testing {

// Sends the process log to a file for the life of the object.
class LogCapture {
 public:
  LogCapture() : path_(dir_ / "log") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    EXPECT_GE(fd_, 0);
    log::setFd(fd_);
  }
  ~LogCapture() {
    log::setFd(2);
    if (fd_ >= 0) ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged so far, without their time stamps (each checked for its form).
  std::vector<std::string> messages() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (!hasStamp(line)) {
        ADD_FAILURE() << "log line without time stamp: " << line;
        continue;
      }
      out.push_back(line.substr(kStamp.size()));
    }
    return out;
  }

 private:
  // "YYYY/MM/DD HH:MM:SS ": 'd' for a digit, anything else for itself.
  static constexpr std::string_view kStamp = "dddd/dd/dd dd:dd:dd ";
  static bool hasStamp(std::string_view line) {
    if (line.size() < kStamp.size()) return false;
    for (size_t i = 0; i < kStamp.size(); ++i) {
      bool ok = kStamp[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == kStamp[i];
      if (!ok) return false;
    }
    return true;
  }

  test::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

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
