// Captures the process log for the life of the object.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"

namespace kelvo::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged so far, without their time stamps and newlines. A line without the
  // "YYYY/MM/DD HH:MM:SS " stamp fails the calling test.
  std::vector<std::string> lines() const;

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace kelvo::test
