// kelvo-osd-sim: simulated Ceph OSD admin sockets for demos and tests.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = kelvo::sim::parseOptions(args, KELVO_TESTDATA "/osd");
  if (!options) {
    std::string text = "kelvo-osd-sim: " + options.error().message() + "\n\n" +
                       kelvo::sim::usage(KELVO_TESTDATA "/osd");
    std::fputs(text.c_str(), stderr);
    return 2;
  }
  if (options->help) {
    std::fputs(kelvo::sim::usage(KELVO_TESTDATA "/osd").c_str(), stdout);
    return 0;
  }
  if (auto served = kelvo::sim::serve(*options); !served) {
    kelvo::log::line("kelvo-osd-sim: " + served.error().message());
    return 1;
  }
  return 0;
}
