#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace kelvo::log {
namespace {
std::atomic<int> logFd{2};

// Control characters, which messages may carry from outside (file names, an OSD's answers, error
// texts), are written as escapes, so that one line is always one event: \n \r \t, others as \xNN.
// A line feed that ends the message is the line's own.
void appendEscaped(std::string& out, std::string_view message) {
  static constexpr char hex[] = "0123456789abcdef";
  for (char ch : message) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      out.append("\\x");
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

}  // namespace

std::string format(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out;
  out.reserve(n + message.size() + 1);
  out.append(stamp, n);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  appendEscaped(out, message);
  out.push_back('\n');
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

void setFd(int fd) {
  logFd.store(fd, std::memory_order_relaxed);
}

}  // namespace kelvo::log
