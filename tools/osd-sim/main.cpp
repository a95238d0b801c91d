// kelvo-osd-sim: simulated Ceph OSD admin sockets for demos and tests.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "options.h"
#include "server.h"

namespace {

// The recorded answers of the source tree, found from where this binary lives.
std::string defaultTestdata(const char* argv0) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(argv0, ec);
  return (self.parent_path() / KELVO_TESTDATA_FROM_BINARY).lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const std::string testdata = defaultTestdata(argv[0]);
  auto options = kelvo::sim::parseOptions(args, testdata);
  if (!options) {
    std::string text = "kelvo-osd-sim: " + options.error().message() + "\n\n" +
                       kelvo::sim::usage(testdata);
    std::fputs(text.c_str(), stderr);
    return 2;
  }
  if (options->help) {
    std::fputs(kelvo::sim::usage(testdata).c_str(), stdout);
    return 0;
  }
  if (auto served = kelvo::sim::serve(*options); !served) {
    kelvo::log::line("kelvo-osd-sim: " + served.error().message());
    return 1;
  }
  return 0;
}
