/*
 * Turns the simulator's command-line words into an Options value, checking each value as it is
 * read but checking the faults only after every argument is seen. A value comes as "--name=value"
 * or as the next word. A repeated option keeps its last value, except --fault, which collects.
 * Each fault spec is split and validated by parseFault, then checked against the OSD range given
 * by --first-id and --count and merged per OSD. usage builds the help text, and osdId formats the
 * numbers in socket names.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <vector>

#include "common/text.h"

namespace kelvo::sim {

namespace {

// Accepts only plain decimal digits. The first-character check rejects an empty string, a sign or
// a leading space, and the end check rejects trailing text, so "12x" fails. A value past 2^64-1
// makes from_chars report an error, so it fails too.
std::optional<uint64_t> parseUint(std::string_view s) {
  uint64_t v = 0;
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Adds an inclusive range check to parseUint, with an error that names the option. For "--count 0"
// the message reads "--count: want a whole number from 1 to 100000, got" followed by the quoted
// value.
Result<uint64_t> number(std::string_view option, std::string_view value, uint64_t lo, uint64_t hi) {
  auto v = parseUint(value);
  if (!v || *v < lo || *v > hi) {
    return fail(std::string(option) + ": want a whole number from " + std::to_string(lo) + " to " +
                std::to_string(hi) + ", got " + quote(value));
  }
  return *v;
}

// One --fault argument before merging: a delay spec sets isDelay and delayMs, and any other kind
// sets kind and, for short, shortBytes.
struct ParsedFault {
  uint64_t id;
  bool isDelay;
  uint32_t delayMs;
  FaultKind kind;
  uint64_t shortBytes;
};

// Splits at every colon, so "3:short:100" gives three parts and "3" alone gives one. An empty part
// keeps its place and later fails the number or kind check.
Result<ParsedFault> parseFault(std::string_view value) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t colon = value.find(':', start);
    parts.push_back(value.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  std::string where = "--fault " + quote(value);
  if (parts.size() < 2 || parts.size() > 3) return fail(where + ": want ID:KIND[:ARG]");
  auto id = parseUint(parts[0]);
  if (!id) return fail(where + ": the OSD ID must be a whole number");
  ParsedFault f{*id, false, 0, FaultKind::None, 0};
  std::string_view kind = parts[1];
  bool wantsArg = kind == "delay" || kind == "short";
  // delay and short need exactly three parts and every other kind exactly two, so both "3:close:5"
  // and "3:delay" fail here.
  if (wantsArg != (parts.size() == 3)) {
    return fail(where + (wantsArg ? ": " + std::string(kind) + " needs an argument"
                                  : ": " + std::string(kind) + " takes no argument"));
  }
  if (kind == "delay") {
    // A delay is capped at one hour in milliseconds, which also keeps it within uint32_t.
    auto ms = number(where + ": delay", parts[2], 0, 3'600'000);
    if (!ms) return fail(ms.error());
    f.isDelay = true;
    f.delayMs = static_cast<uint32_t>(*ms);
  } else if (kind == "short") {
    // short:0 is accepted; such an OSD sends the length header and no body bytes.
    auto n = number(where + ": short", parts[2], 0, UINT32_MAX);
    if (!n) return fail(n.error());
    f.kind = FaultKind::Short;
    f.shortBytes = *n;
  } else if (kind == "refuse") {
    f.kind = FaultKind::Refuse;
  } else if (kind == "close") {
    f.kind = FaultKind::Close;
  } else if (kind == "garbage") {
    f.kind = FaultKind::Garbage;
  } else if (kind == "zero") {
    f.kind = FaultKind::Zero;
  } else if (kind == "oversize") {
    f.kind = FaultKind::Oversize;
  } else if (kind == "silent") {
    f.kind = FaultKind::Silent;
  } else {
    return fail(where + ": unknown kind " + quote(kind));
  }
  return f;
}

}  // namespace

Result<Options> parseOptions(std::span<const std::string_view> args, std::string testdata) {
  Options o;
  o.testdata = std::move(testdata);
  bool testdataGiven = false;
  std::vector<ParsedFault> faults;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // -h or --help ends parsing at once, so later arguments go unchecked; an error in an earlier
    // argument has already returned.
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      return o;
    }
    if (!arg.starts_with("--")) return fail("unexpected argument " + quote(arg));
    std::string_view name = arg.substr(2);
    std::string_view value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return fail("option --" + std::string(name) + " needs a value");
    }
    std::string option = "--" + std::string(name);
    if (name == "dir") {
      if (value.empty()) return fail("--dir: the directory must not be empty");
      o.dir = value;
    } else if (name == "count") {
      auto v = number(option, value, 1, 100'000);
      if (!v) return fail(v.error());
      o.count = static_cast<uint32_t>(*v);
    } else if (name == "first-id") {
      // With count at most 100000, this bound keeps firstId + count far below 2^64, so the range
      // arithmetic below cannot wrap.
      auto v = number(option, value, 0, 999'999'999'999);
      if (!v) return fail(v.error());
      o.firstId = *v;
    } else if (name == "id-width") {
      auto v = number(option, value, 0, 20);
      if (!v) return fail(v.error());
      o.idWidth = static_cast<uint32_t>(*v);
    } else if (name == "replay") {
      if (value == "0") {
        o.replay = Replay::Osd0;
      } else if (value == "1") {
        o.replay = Replay::Osd1;
      } else if (value == "alt") {
        o.replay = Replay::Alternate;
      } else {
        return fail("--replay: want 0, 1 or alt, got " + quote(value));
      }
    } else if (name == "live") {
      // Any value, 0 included, sets liveSeed, and serve turns live mode on when it is set.
      auto v = number(option, value, 0, UINT64_MAX);
      if (!v) return fail(v.error());
      o.liveSeed = *v;
    } else if (name == "fault") {
      auto f = parseFault(value);
      if (!f) return fail(f.error());
      faults.push_back(*f);
    } else if (name == "ready-file") {
      o.readyFile = value;
    } else if (name == "testdata") {
      o.testdata = value;
      testdataGiven = true;
    } else if (name == "release") {
      if (std::find(std::begin(releases), std::end(releases), value) == std::end(releases)) {
        return fail("--release: want 16.2, 18.2 or 20.2, got " + quote(value));
      }
      o.release = value;
    } else {
      return fail("unknown option " + quote(option));
    }
  }
  if (o.dir.empty()) return fail("--dir is required");
  // An explicit --testdata is replayed as it is; otherwise the release picks its folder.
  if (!testdataGiven && o.release != releases[0]) {
    o.testdata = (std::filesystem::path(o.testdata).parent_path() / ("osd-" + o.release)).string();
  }

  // Faults are checked after the loop because --first-id and --count may come after --fault.
  // delayed records the OSDs that already have a delay, because delay:0 leaves delayMs at 0 and so
  // cannot be told from no delay.
  std::set<uint64_t> delayed;
  for (const ParsedFault& f : faults) {
    // Subtracting instead of adding: with --first-id 10 --count 3 the OSDs are 10 to 12, and a
    // fault for 13 fails because 13 - 10 = 3 is not below 3. An ID below 10 fails the first test
    // before the subtraction.
    if (f.id < o.firstId || f.id - o.firstId >= o.count) {
      return fail("--fault: there is no OSD " + std::to_string(f.id) + " (simulating " +
                  std::to_string(o.firstId) + " to " + std::to_string(o.firstId + o.count - 1) +
                  ")");
    }
    // operator[] creates a default Faults entry on an OSD's first mention.
    Faults& to = o.faults[f.id];
    if (f.isDelay) {
      if (!delayed.insert(f.id).second) {
        return fail("--fault: OSD " + std::to_string(f.id) + " has two delays");
      }
      to.delayMs = f.delayMs;
    } else {
      // A second non-delay kind for the same OSD fails, whatever its order relative to any delay.
      if (to.kind != FaultKind::None) {
        return fail("--fault: OSD " + std::to_string(f.id) +
                    " has two faults; only delay combines with another");
      }
      to.kind = f.kind;
      to.shortBytes = f.shortBytes;
    }
  }
  return o;
}

// The default folder appears in the text, so both the help and the error output show where the
// recordings are read from.
std::string usage(std::string_view testdata) {
  return "usage: kelvo-osd-sim --dir DIR [options]\n"
         "\n"
         "Serves simulated Ceph OSD admin sockets, DIR/ceph-osd.<id>.asok, that answer like real\n"
         "OSDs from recorded answers. SIGINT or SIGTERM removes the sockets and ends it.\n"
         "\n"
         "  --dir DIR              directory for the sockets, created if missing\n"
         "  --count N              number of OSDs (default 1)\n"
         "  --first-id K           number of the first OSD (default 0)\n"
         "  --id-width W           zero-pad the numbers in the socket names to W digits\n"
         "  --replay 0|1|alt       which recorded OSD to replay; alt takes osd.0 and osd.1 in\n"
         "                         turn (default alt)\n"
         "  --live SEED            let the counts grow over time, driven by a random process\n"
         "                         with this seed (default: the recorded answers, unchanged)\n"
         "  --fault ID:KIND[:ARG]  make OSD ID misbehave; repeatable. KIND: delay:MS (wait\n"
         "                         before answering; combines with one other), refuse (stale\n"
         "                         socket file), close (close without answering), short:N\n"
         "                         (announce the full length, send N bytes), garbage (invalid\n"
         "                         JSON), zero (length 0), oversize (length 67108865), silent\n"
         "                         (never answer)\n"
         "  --ready-file F         write \"ready\" to F once every socket listens\n"
         "  --release 16.2|18.2|20.2\n"
         "                         replay the answers recorded from that Ceph release\n"
         "                         (default 16.2)\n"
         "  --testdata DIR         the recorded answers (default " +
         std::string(testdata) +
         ", or its sibling osd-<release>)\n"
         "  -h, --help             show this text\n";
}

// Pads only when the number is shorter than the width: 7 at width 3 gives "007", 1234 at width 3
// stays "1234", and width 0 never pads.
std::string osdId(uint64_t number, uint32_t width) {
  std::string digits = std::to_string(number);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

}  // namespace kelvo::sim
