// The command line: the flags, their syntax, their errors and the usage text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::app {

struct Config {
  std::string listen = ":9128";
  std::string cephSocketDir = "/var/run/ceph";
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  int64_t parallel = 16;
  bool version = false;
  bool latencyBySize = false;
  // The web configuration file (TLS, basic authentication); empty: plain HTTP.
  std::string webConfigFile;
  // Serve on the listening socket passed by systemd instead of opening -listen.
  bool webSystemdSocket = false;
};

struct ParseOutcome {
  enum class Kind { Run, Help, Error } kind = Kind::Run;
  Config config;  // valid when kind == Run
  // What to write to standard error: the usage text, or the error line and the usage text.
  std::string stderrText;
  int exitStatus = 0;  // 0 for Run and Help, 2 for Error
};

// Reads the flags from argv[1...] (argv[0] is the program path, used in the usage text). Values
// are handed on as given: no range checks, no trimming, no path cleaning.
ParseOutcome parseCommandLine(const std::vector<std::string>& argv);

// "Usage of <programPath>:\n" and two lines per flag, in byte-wise order of the flag names.
std::string usageText(std::string_view programPath);

}  // namespace kelvo::app
