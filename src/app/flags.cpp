/*
 * Reads command-line flags into a Config and renders their usage text, both driven by the one
 * table kFlags. Each table entry has a setter, which parses a value's text into one Config field
 * and says why it was refused, and a default-text function, which reads a default-made Config.
 * parseCommandLine walks argv, finds each flag by name, takes its value from "=value" or the next
 * argument, and hands it to the setter. Any refusal becomes an Error outcome: the Config is reset
 * to defaults, the exit status is 2, and the usage text follows the message.
 */
#include "app/flags.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/text.h"

namespace kelvo::app {
namespace {

// These texts end the error line after the flag's name, e.g. "invalid value "x" for flag
// -parallel: parse error".
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Why a value was refused: kParseError or kRangeError.
using ValueError = std::optional<std::string_view>;

// Bool flags never consume the next argument, and they show no type word in the usage text.
enum class Type { Text, Duration, Int, Bool };

struct Flag {
  std::string_view name;
  Type type;
  std::string_view help;
  ValueError (*set)(Config&, std::string_view);
  // The default's text form, read from a default-made Config; empty optional for the type's zero.
  std::optional<std::string> (*defaultText)(const Config&);
};

// Only these exact spellings count, so "yes", "TRUE " and "tRue" are refused.
ValueError parseBool(std::string_view s, bool& out) {
  static constexpr std::array<std::string_view, 6> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(yes, s) != yes.end()) {
    out = true;
    return std::nullopt;
  }
  if (std::ranges::find(no, s) != no.end()) {
    out = false;
    return std::nullopt;
  }
  return kParseError;
}

// Sets bit 0x20, turning ASCII capitals into small letters and leaving digits unchanged; it is
// only compared against letters.
char lower(char c) {
  return static_cast<char>(c | 0x20);
}

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
  // Traces: "1_000" passes; "_1" fails because the start state is not '0'; "1__0" fails at the
  // second '_'; "0x_ff" passes because the prefix counts as a digit.
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned magnitude with a base chosen by its prefix: 0x/0X, 0o/0O, 0b/0B, or a lone
// leading 0 for octal; decimal otherwise. An overflow is reported as soon as it happens, before
// any later bad digit.
ValueError parseMagnitude(std::string_view s, uint64_t& out) {
  if (s.empty()) return kParseError;
  const std::string_view whole = s;
  uint64_t base = 10;
  // A leading 0 means octal unless a base letter follows it with at least one more character. So
  // "017" is 15 and "0" is 0, while "0x" is read as octal "x" and refused as a bad digit.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t cutoff = UINT64_MAX / base + 1;  // the least n with n * base > UINT64_MAX
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<uint64_t>(lower(c) - 'a') + 10;
    } else {
      return kParseError;
    }
    // A digit too large for the base is refused before the range check, so "0b2" is a parse error
    // even when n is large.
    if (d >= base) return kParseError;
    if (n >= cutoff) return kRangeError;
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return kRangeError;
    n = n1;
  }
  // Underscores are checked only after a full parse, on the text including its prefix. As a
  // result, a range error wins over misplaced underscores.
  if (underscores && !underscoresOK(whole)) return kParseError;
  out = n;
  return std::nullopt;
}

ValueError parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return kParseError;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  // A magnitude beyond 64 bits is out of range for int64 as well, so its error stands.
  if (ValueError e = parseMagnitude(s, u)) return e;
  // The positive side reaches 2^63-1 and the negative side reaches 2^63. For
  // "-9223372036854775808", u is 2^63 and 0-u wraps to the bit pattern of INT64_MIN.
  constexpr uint64_t limit = uint64_t{1} << 63;
  if (!neg && u >= limit) return kRangeError;
  if (neg && u > limit) return kRangeError;
  out = neg ? static_cast<int64_t>(uint64_t{0} - u) : static_cast<int64_t>(u);
  return std::nullopt;
}

ValueError parseDurationValue(std::string_view s, std::chrono::nanoseconds& out) {
  auto d = parseDuration(s);
  if (!d) return kParseError;  // the flag message names no detail, overflow included
  out = std::chrono::nanoseconds(*d);
  return std::nullopt;
}

// An empty text default shows no "(default ...)" in the usage text.
std::optional<std::string> nonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Sorted byte-wise by name: the usage text lists them in this order.
const std::array<Flag, 8> kFlags = {{
    {"ceph-socket-dir", Type::Text, "Directory containing OSD admin sockets",
     [](Config& c, std::string_view v) -> ValueError {
       // The setter copies the view into the std::string field, so the value does not depend on
       // argv staying alive.
       c.cephSocketDir = v;
       return std::nullopt;
     },
     [](const Config& c) { return nonEmpty(c.cephSocketDir); }},
    {"latency-by-size", Type::Bool,
     "Export latency histograms per request size class (about 600 more series per OSD)",
     [](Config& c, std::string_view v) { return parseBool(v, c.latencyBySize); },
     [](const Config& c) -> std::optional<std::string> {
       if (!c.latencyBySize) return std::nullopt;
       return "true";
     }},
    {"listen", Type::Text, "Address to listen on for metrics",
     [](Config& c, std::string_view v) -> ValueError {
       c.listen = v;
       return std::nullopt;
     },
     [](const Config& c) { return nonEmpty(c.listen); }},
    {"parallel", Type::Int, "Maximum concurrent OSD scrapes",
     [](Config& c, std::string_view v) { return parseInt(v, c.parallel); },
     [](const Config& c) -> std::optional<std::string> {
       // Zero is treated as no default, so "(default 16)" appears only because Config sets 16.
       if (c.parallel == 0) return std::nullopt;
       return std::to_string(c.parallel);
     }},
    {"timeout", Type::Duration, "Per-OSD admin socket timeout",
     [](Config& c, std::string_view v) { return parseDurationValue(v, c.timeout); },
     [](const Config& c) -> std::optional<std::string> {
       if (c.timeout == std::chrono::nanoseconds::zero()) return std::nullopt;
       // The duration is formatted from its nanosecond count.
       return formatDuration(c.timeout.count());
     }},
    {"version", Type::Bool, "Print version and exit",
     [](Config& c, std::string_view v) { return parseBool(v, c.version); },
     [](const Config& c) -> std::optional<std::string> {
       if (!c.version) return std::nullopt;
       return "true";
     }},
    {"web.config.file", Type::Text,
     "Path to a web configuration file that enables TLS or basic authentication",
     [](Config& c, std::string_view v) -> ValueError {
       c.webConfigFile = v;
       return std::nullopt;
     },
     [](const Config& c) { return nonEmpty(c.webConfigFile); }},
    {"web.systemd-socket", Type::Bool,
     "Serve on the listening socket passed by systemd instead of -listen",
     [](Config& c, std::string_view v) { return parseBool(v, c.webSystemdSocket); },
     [](const Config& c) -> std::optional<std::string> {
       if (!c.webSystemdSocket) return std::nullopt;
       return "true";
     }},
}};

// This is a linear search over the table's names.
const Flag* findFlag(std::string_view name) {
  for (const Flag& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string_view typeWord(Type t) {
  switch (t) {
    case Type::Text:
      return "string";
    case Type::Duration:
      return "duration";
    case Type::Int:
      return "int";
    case Type::Bool:
      return "";
  }
  return "";
}

// Each newline in help text is followed by the same indent the first help line gets, so
// continuation lines align.
std::string replaceNewlines(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\n') out += "    \t";
  }
  return out;
}

}  // namespace

// Defaults come from a fresh Config, not from parsed values. Text defaults are passed through
// quote, while the others appear as written.
std::string usageText(std::string_view programPath) {
  const Config defaults;
  std::string out = "Usage of " + std::string(programPath) + ":\n";
  for (const Flag& f : kFlags) {
    std::string entry = "  -" + std::string(f.name);
    if (std::string_view word = typeWord(f.type); !word.empty()) {
      entry += ' ';
      entry += word;
    }
    // A one-letter boolean keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += replaceNewlines(f.help);
    if (auto def = f.defaultText(defaults)) {
      entry += " (default " + (f.type == Type::Text ? quote(*def) : *def) + ")";
    }
    out += entry;
    out += '\n';
  }
  return out;
}

ParseOutcome parseCommandLine(const std::vector<std::string>& argv) {
  ParseOutcome outcome;
  // With an empty argv, the usage text names an empty program path.
  const std::string_view program = argv.empty() ? std::string_view() : std::string_view(argv[0]);
  // The lambda returns a copy of the outcome after resetting its config, so a failed parse never
  // returns partly set fields.
  auto error = [&](std::string message) {
    outcome.kind = ParseOutcome::Kind::Error;
    outcome.config = Config{};
    outcome.stderrText = std::move(message) + "\n" + usageText(program);
    outcome.exitStatus = 2;
    return outcome;
  };

  Config& config = outcome.config;
  // i is advanced inside the loop, once for the flag and once more when the next argument is taken
  // as its value.
  for (size_t i = 1; i < argv.size();) {
    const std::string& arg = argv[i];
    // The flags end at the first argument that is not a flag. The arguments after it are ignored,
    // and the outcome stays Run.
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone or no flag: the flags end here
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // This refuses "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + arg);
    ++i;

    std::optional<std::string_view> value;
    // The search starts at 1 because name[0] is known not to be '='. "-timeout=3s" gives the name
    // "timeout" and the value "3s", and "-listen=" gives an empty value that is still present.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Flag* flag = findFlag(name);
    if (flag == nullptr) {
      // help and h are answered only because no table flag has those names. They return usage on
      // standard error with exit status 0.
      if (name == "help" || name == "h") {
        outcome.kind = ParseOutcome::Kind::Help;
        outcome.config = Config{};
        outcome.stderrText = usageText(program);
        outcome.exitStatus = 0;
        return outcome;
      }
      return error("flag provided but not defined: -" + std::string(name));
    }

    // "-version=false" sets false, but "-version false" sets true and then "false" ends the flags.
    if (flag->type == Type::Bool) {
      // A boolean never takes the next argument as its value.
      const std::string_view text = value.value_or("true");
      if (ValueError e = flag->set(config, text)) {
        return error("invalid boolean value " + quote(text) + " for -" + std::string(name) + ": " +
                     std::string(*e));
      }
      continue;
    }
    if (!value) {
      if (i >= argv.size()) return error("flag needs an argument: -" + std::string(name));
      // For example, "-listen -x" sets listen to "-x".
      value = argv[i++];  // even when it begins with "-"
    }
    if (ValueError e = flag->set(config, *value)) {
      return error("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " +
                   std::string(*e));
    }
  }
  // All arguments were flags, or the flags ended early; either way the outcome is Run with the
  // parsed config.
  return outcome;
}

}  // namespace kelvo::app
