#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace kelvo::log {
namespace {
std::atomic<int> logFd{2};
}

std::string format(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out;
  out.reserve(n + message.size() + 1);
  out.append(stamp, n);
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
  return out;
}

void line(std::string_view message) {
  std::string text = format(message);
  const char* p = text.data();
  size_t left = text.size();
  int fd = logFd.load(std::memory_order_relaxed);
  // One write(2) per line keeps lines whole; loop only for the rare short write.
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void setFd(int fd) { logFd.store(fd, std::memory_order_relaxed); }

}  // namespace kelvo::log
