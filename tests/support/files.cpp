/*
 * Test helpers built on POSIX and standard streams. TempDir makes a unique directory with mkdtemp
 * and removes its whole tree on destruction. The file helpers read and write whole files in binary
 * mode and report problems as gtest failures, not exceptions.
 */
#include "support/files.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kelvo::test {

TempDir::TempDir() {
  // mkdtemp rewrites the six X characters in place, so the template must be a writable array
  // rather than a literal.
  char tmpl[] = "/tmp/kelvo-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // An empty path means mkdtemp failed, so there is nothing to remove; errors from remove_all are
  // ignored.
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string readTestdata(std::string_view relative) {
  const std::string path = std::string(KELVO_TESTDATA) + "/" + std::string(relative);
  if (std::ifstream probe(path); !probe) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return readFile(path);
}

}  // namespace kelvo::test
