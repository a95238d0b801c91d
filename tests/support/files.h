// Files for tests: a temporary directory, whole files read and written, the recorded answers.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::test {

// A fresh directory under /tmp, removed with everything in it on destruction. Its path is short,
// so Unix socket paths inside it fit.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The whole file; "" when it cannot be read (a file that is not there yet reads as empty).
std::string readFile(const std::string& path);

// Replaces the file's contents with `content`; fails the calling test when it cannot.
void writeFile(const std::string& path, std::string_view content);

// The contents of a file under the project's testdata directory, e.g. "osd/osd.0.perf_dump.json".
// Fails the calling test (and returns "") when it cannot be read.
std::string readTestdata(std::string_view relative);

}  // namespace kelvo::test
