// The process log: lines on standard error, each with a local time stamp and written whole.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::log {

// Writes "YYYY/MM/DD HH:MM:SS " + message (+ "\n" unless it ends in one) with a single write,
// so lines from concurrent tasks never interleave. Control characters inside the message are
// escaped (\n, \r, \t, \xNN): one call is one line. A failed write (standard error closed) is
// dropped.
void line(std::string_view message);

// The same line as line() writes, for tests: stamp and message, newline added.
std::string format(std::string_view message);

// Tests may redirect the log; fd 2 by default.
void setFd(int fd);

}  // namespace kelvo::log
