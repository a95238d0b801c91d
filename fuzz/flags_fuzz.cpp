// The command line over any argument vector.
//
// Input: the arguments after the program path, separated by zero bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/flags.h"
#include "check.h"

using namespace kelvo::app;

namespace {

// Two outcomes count as equal when kind, exit status, error text and each config field listed here
// agree; the check after the switch uses this to show that arguments appended past the flags
// change nothing.
bool sameOutcome(const ParseOutcome& a, const ParseOutcome& b) {
  return a.kind == b.kind && a.exitStatus == b.exitStatus && a.stderrText == b.stderrText &&
         a.config.listen == b.config.listen && a.config.cephSocketDir == b.config.cephSocketDir &&
         a.config.timeout == b.config.timeout && a.config.parallel == b.config.parallel &&
         a.config.version == b.config.version && a.config.latencyBySize == b.config.latencyBySize &&
         a.config.webConfigFile == b.config.webConfigFile &&
         a.config.webSystemdSocket == b.config.webSystemdSocket;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The program name is fixed, so usageText gets a known name and the input supplies only the
  // arguments.
  std::vector<std::string> argv{"kelvo-ceph-exporter"};
  if (!in.empty()) {
    // An empty input gives no arguments, but a lone zero byte gives two empty ones: after the
    // first split, the search from position 1 finds no zero and the rest is empty.
    for (size_t start = 0;;) {
      const size_t zero = in.find('\0', start);
      // When no zero is left, zero - start is still past the end, so substr takes the rest.
      argv.emplace_back(in.substr(start, zero - start));
      if (zero == std::string_view::npos) break;
      start = zero + 1;
    }
  }

  const ParseOutcome out = parseCommandLine(argv);
  const std::string usage = usageText(argv[0]);
  switch (out.kind) {
    case ParseOutcome::Kind::Run:
      KELVO_REQUIRE(out.exitStatus == 0 && out.stderrText.empty(), out.stderrText);
      break;
    case ParseOutcome::Kind::Help:
      KELVO_REQUIRE(out.exitStatus == 0 && out.stderrText == usage, out.stderrText);
      break;
    case ParseOutcome::Kind::Error: {
      KELVO_REQUIRE(out.exitStatus == 2, out.stderrText);
      // Any error text must end with a line feed followed by the whole usage text.
      KELVO_REQUIRE(out.stderrText.ends_with("\n" + usage), out.stderrText);
      const std::string_view line = out.stderrText;
      KELVO_REQUIRE(line.starts_with("bad flag syntax: ") ||
                        line.starts_with("flag provided but not defined: -") ||
                        line.starts_with("flag needs an argument: -") ||
                        line.starts_with("invalid value \"") ||
                        line.starts_with("invalid boolean value \""),
                    line);
      if (line.starts_with("invalid")) {
        // Cutting off the usage and the line feed before it leaves the message line, e.g. "invalid
        // value ...: parse error".
        const std::string_view head = line.substr(0, line.size() - usage.size() - 1);
        KELVO_REQUIRE(head.ends_with(": parse error") || head.ends_with(": value out of range"),
                      head);
      }
      break;
    }
  }

  // What follows the end of the flags is never read, unless a flag still waits for its value.
  if (!out.stderrText.starts_with("flag needs an argument: -")) {
    std::vector<std::string> more = argv;
    // "serve" is not a flag, so the undefined flag and -version after it would only alter the
    // outcome if the parser read on.
    more.insert(more.end(), {"serve", "-no-such-flag", "-version"});
    KELVO_REQUIRE(sameOutcome(parseCommandLine(more), out), in);
  }
  return 0;
}
