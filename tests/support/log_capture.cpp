/*
 * Sends the process log to a file in a private temporary directory for the life of the object. The
 * file is then read back line by line, and the leading time stamp is checked and stripped.
 */
#include "support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/log.h"

namespace kelvo::test {
namespace {

// "YYYY/MM/DD HH:MM:SS ": 'd' for a digit, anything else for itself.
constexpr std::string_view kStamp = "dddd/dd/dd dd:dd:dd ";

bool hasStamp(std::string_view line) {
  if (line.size() < kStamp.size()) return false;
  for (size_t i = 0; i < kStamp.size(); ++i) {
    bool ok = kStamp[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == kStamp[i];
    if (!ok) return false;
  }
  return true;
}

}  // namespace

LogCapture::LogCapture() : path_(dir_ / "log") {
  // O_TRUNC starts the capture empty, and O_APPEND puts every write at the current end of the
  // file.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  EXPECT_GE(fd_, 0);
  log::setFd(fd_);
}

LogCapture::~LogCapture() {
  // Logging goes back to standard error before the capture descriptor is closed, so the logger is
  // never left holding a closed descriptor.
  log::setFd(2);
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> LogCapture::lines() const {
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

}  // namespace kelvo::test
