// The simulator binary (kelvo-osd-sim) as a child process, in a temporary directory of its own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/files.h"

namespace kelvo::test {

// kelvo-osd-sim serving `args` (after --dir and --ready-file, which it sets), its standard error
// kept in a file; stopped with SIGTERM on destruction.
class Simulator {
 public:
  explicit Simulator(std::vector<std::string> args);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Waits for every socket to listen; false when the process ended first (exitStatus() says
  // how) or took far too long.
  bool ready();
  // SIGTERM (SIGKILL after ten seconds), then the exit status (-1 when it did not exit normally).
  int stop();

  const std::string& dir() const { return sockDir_; }
  // The socket of OSD `id` as the simulator names it ("7", or "007" with --id-width 3).
  std::string socket(const std::string& id) const;
  // What it wrote to standard error.
  std::string err() const;
  // Set when the process ended before it was ready.
  std::optional<int> exitStatus() const { return exitStatus_; }

 private:
  TempDir tmp_;
  std::string sockDir_;
  pid_t pid_ = -1;
  std::optional<bool> ready_;
  std::optional<int> exitStatus_;
};

}  // namespace kelvo::test
