// Reading and parsing the files of the proc file system that the process and runtime families
// come from.
#include "metrics/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <vector>

namespace kelvo::metrics {
namespace {

// Accepts only when all of s is one decimal integer that fits T: "12" gives 12, while "", "12x",
// "-1" for an unsigned T or an out-of-range value give nullopt.
template <class T>
std::optional<T> parseInt(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits on blanks, tabs and line feeds and drops empty runs: "  a\tb \n" gives "a" and "b". The
// views point into s.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Splits at each line feed, dropping it; a final line feed adds no empty line, so "a\n\nb\n" gives
// "a", "", "b".
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

// Reads 4096-byte chunks until read returns 0 and closes the descriptor on each return; a read
// error discards what was already read.
std::optional<std::string> readProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<ProcStat> parseProcStat(std::string_view content) {
  // The command name in parentheses may itself hold blanks and parentheses.
  size_t close = content.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After the last ')' field k of the split is proc(5) field k+3, so f[11], f[12], f[19], f[20]
  // and f[21] are fields 14, 15, 22, 23 and 24.
  auto f = fields(content.substr(close + 1));
  // f[0] is field 3 (state) of proc(5).
  if (f.size() < 22) return std::nullopt;
  auto utime = parseInt<uint64_t>(f[11]);
  auto stime = parseInt<uint64_t>(f[12]);
  auto start = parseInt<uint64_t>(f[19]);
  auto vsize = parseInt<uint64_t>(f[20]);
  auto rss = parseInt<int64_t>(f[21]);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  return ProcStat{*utime, *stime, *start, *vsize, *rss};
}

std::optional<uint64_t> parseBootTime(std::string_view content) {
  for (std::string_view line : lines(content)) {
    auto f = fields(line);
    // The first line made of "btime" and one value decides; a value that does not parse gives
    // nullopt without looking further.
    if (f.size() == 2 && f[0] == "btime") return parseInt<uint64_t>(f[1]);
  }
  return std::nullopt;
}

std::optional<double> parseSoftLimit(std::string_view content, std::string_view name) {
  for (std::string_view line : lines(content)) {
    // A blank must follow the name: "Max open files" is not "Max open filesystems".
    if (!line.starts_with(name) || line.size() == name.size() || line[name.size()] != ' ') {
      continue;
    }
    // Only the first field after the name, the soft limit, is read; the first matching row decides
    // even when that value does not parse.
    auto f = fields(line.substr(name.size()));
    if (f.empty()) return std::nullopt;
    if (f[0] == "unlimited") {
      return static_cast<double>(std::numeric_limits<uint64_t>::max());
    }
    if (auto v = parseInt<uint64_t>(f[0])) return static_cast<double>(*v);
    return std::nullopt;
  }
  return std::nullopt;
}

NetOctets parseNetstat(std::string_view content) {
  NetOctets out;
  auto ls = lines(content);
  // Sections come as pairs of lines: "IpExt: <names>" then "IpExt: <values>".
  for (size_t i = 0; i + 1 < ls.size(); ++i) {
    auto names = fields(ls[i]);
    auto values = fields(ls[i + 1]);
    // Only the first adjacent pair of "IpExt:" lines is used; names and values pair by position,
    // so a missing or unparsable counter stays 0.
    if (names.empty() || names[0] != "IpExt:" || values.empty() || values[0] != "IpExt:") {
      continue;
    }
    for (size_t k = 1; k < names.size() && k < values.size(); ++k) {
      if (names[k] == "InOctets") out.received = parseInt<uint64_t>(values[k]).value_or(0);
      if (names[k] == "OutOctets") out.transmitted = parseInt<uint64_t>(values[k]).value_or(0);
    }
    break;
  }
  return out;
}

std::optional<uint64_t> parseStatusThreads(std::string_view content) {
  for (std::string_view line : lines(content)) {
    if (!line.starts_with("Threads:")) continue;
    // 8 is the length of "Threads:"; exactly one field must follow.
    auto f = fields(line.substr(8));
    if (f.size() == 1) return parseInt<uint64_t>(f[0]);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kelvo::metrics
