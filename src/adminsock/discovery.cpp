#include "adminsock/discovery.h"
#include "common/utf8.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace kelvo::adminsock {

namespace {

// File-name patterns: '*' (a run without '/'), '?' (one character other than '/'), classes
// "[...]" with ranges and a leading '^' for negation, and '\' to quote the next character.
// Characters in classes and '?' are whole UTF-8 sequences; an invalid byte reads as U+FFFD.

constexpr char32_t runeError = 0xFFFD;
constexpr int maxPatternDepth = 10000;  // directory levels expanded, against stack exhaustion

// The UTF-8 character at the front of s and its length; an invalid or truncated sequence gives
// U+FFFD and 1, an empty s gives U+FFFD and 0.
std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  if (s.empty()) return {runeError, 0};
  const Utf8Sequence u = decodeUtf8(s);
  if (u.size == 0) return {runeError, 1};
  return {u.codePoint, u.size};
}

// The next chunk: a run of single-character terms, possibly preceded by stars.
struct Chunk {
  bool star = false;
  std::string_view text;
  std::string_view rest;
};

Chunk scanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool inClass = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (ch == '[') {
      inClass = true;
    } else if (ch == ']') {
      inClass = false;
    } else if (ch == '*' && !inClass) {
      break;
    }
  }
  c.text = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One character of a class, possibly quoted; nullopt when the class is malformed there.
std::optional<char32_t> classChar(std::string_view& chunk) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') return std::nullopt;
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return std::nullopt;
  }
  const auto [r, n] = decodeRune(chunk);
  if (r == runeError && n == 1) return std::nullopt;
  chunk.remove_prefix(n);
  if (chunk.empty()) return std::nullopt;  // a class must still be closed
  return r;
}

enum class ChunkResult { Match, NoMatch, BadPattern };

// Matches `chunk` against the front of s; on a match, s keeps what is left. After a mismatch the
// rest of the chunk is still checked for well-formedness.
ChunkResult matchChunk(std::string_view chunk, std::string_view& s) {
  bool failed = false;
  while (!chunk.empty()) {
    failed = failed || s.empty();
    switch (chunk.front()) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const auto [rr, n] = decodeRune(s);
          r = rr;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          const auto lo = classChar(chunk);
          if (!lo) return ChunkResult::BadPattern;
          char32_t hi = *lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            const auto h = classChar(chunk);
            if (!h) return ChunkResult::BadPattern;
            hi = *h;
          }
          match = match || (*lo <= r && r <= hi);
          ++ranges;
        }
        failed = failed || match == negated;
        break;
      }
      case '?':
        if (!failed) {
          failed = s.front() == '/';
          s.remove_prefix(decodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::BadPattern;
        [[fallthrough]];
      default:
        if (!failed) {
          failed = chunk.front() != s.front();
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  return failed ? ChunkResult::NoMatch : ChunkResult::Match;
}

// Whether every chunk of the pattern is well-formed.
bool wellFormed(std::string_view pattern) {
  while (!pattern.empty()) {
    const Chunk c = scanChunk(pattern);
    std::string_view none;
    if (matchChunk(c.text, none) == ChunkResult::BadPattern) return false;
    pattern = c.rest;
  }
  return true;
}

// Whether `name` matches the whole of a well-formed `pattern`: each star takes the shortest run
// that lets its chunk match, the last chunk having to reach the end of the name.
bool matchName(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.text.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t = name;
    if (matchChunk(c.text, t) == ChunkResult::Match && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    bool found = false;
    if (c.star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        t = name.substr(i + 1);
        if (matchChunk(c.text, t) == ChunkResult::Match) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          found = true;
          break;
        }
      }
    }
    if (!found) return false;
  }
  return name.empty();
}

bool hasMeta(std::string_view s) {
  return s.find_first_of("*?[\\") != std::string_view::npos;
}

// Appends the paths of the entries of `dir` whose names match `pattern`, in byte order of the
// names. A directory that cannot be read adds nothing; a listing cut short keeps what it had.
void globDir(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (matchName(pattern, n)) out.push_back(cleanPath(dir + "/" + n));
  }
}

// Expands a path pattern against the file system: the directory part, when it holds pattern
// characters itself, is expanded first, and each directory it yields is searched in turn.
bool glob(std::string_view pattern, int depth, std::vector<std::string>& out) {
  if (depth == maxPatternDepth || !wellFormed(pattern)) return false;
  const size_t slash = pattern.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : pattern.substr(0, slash + 1);
  const std::string_view file = pattern.substr(dir.size());
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    dir.remove_suffix(1);
  }
  if (!hasMeta(dir)) {
    globDir(std::string(dir), file, out);
    return true;
  }
  if (dir == pattern) return false;
  std::vector<std::string> dirs;
  if (!glob(dir, depth + 1, dirs)) return false;
  for (const auto& d : dirs) globDir(d, file, out);
  return true;
}

// The OSD number at the end of a path ending in "ceph-osd.<ASCII digits>.asok".
std::optional<std::string_view> osdId(std::string_view path) {
  constexpr std::string_view prefix = "ceph-osd.", suffix = ".asok";
  if (!path.ends_with(suffix)) return std::nullopt;
  path.remove_suffix(suffix.size());
  size_t start = path.size();
  while (start > 0 && path[start - 1] >= '0' && path[start - 1] <= '9') --start;
  if (start == path.size() || !path.substr(0, start).ends_with(prefix)) return std::nullopt;
  return path.substr(start);
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;  // read position; end of the part of out that ".." cannot remove
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1u : 0u)) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::vector<OsdSocket>> discoverOSDs(std::string_view sockDir) {
  constexpr std::string_view socketNames = "ceph-osd.*.asok";
  const std::string pattern =
      cleanPath(sockDir.empty() ? std::string(socketNames)
                                : std::string(sockDir) + "/" + std::string(socketNames));
  std::vector<std::string> paths;
  if (!glob(pattern, 0, paths)) return fail("syntax error in pattern");
  std::vector<OsdSocket> sockets;
  for (auto& p : paths) {
    if (const auto id = osdId(p)) sockets.push_back(OsdSocket{std::string(*id), std::move(p)});
  }
  std::sort(sockets.begin(), sockets.end(),
            [](const OsdSocket& a, const OsdSocket& b) { return a.ID < b.ID; });
  return sockets;
}

}  // namespace kelvo::adminsock
