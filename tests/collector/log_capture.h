// Captures the process log for the life of the object.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/log.h"

namespace kelvo::test {

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) { log::setFd(fileno(file_)); }
  ~LogCapture() {
    log::setFd(2);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged so far, without their time stamps and newlines.
  std::vector<std::string> lines() const {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fileno(file_), buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    std::vector<std::string> out;
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
      start = end + 1;
    }
    return out;
  }

 private:
  FILE* file_;
};

}  // namespace kelvo::test
