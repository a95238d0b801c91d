/*
 * Tests the command-line parser through the ParseOutcome it returns for an argv: whether to run,
 * print help or fail, with an exit status, the text for standard error and the parsed Config. Runs
 * must exit 0 with empty standard error, help requests exit 0 with exactly the usage text, and
 * errors exit 2 with one message line before that usage text. The usage text is pinned word for
 * word.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/flags.h"

namespace kelvo::app {
namespace {

using namespace std::chrono_literals;

using Args = std::vector<std::string>;
// Serves both as argv[0] and as the name the expected usage text carries, so help and error output
// must name the program given in argv[0].
constexpr const char* kProgram = "/usr/bin/kelvo-ceph-exporter";

// parseCommandLine takes a whole argv with the program at index 0, so the flags under test start
// after it.
Args withProgram(const Args& args) {
  Args argv{kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Flags come in name order, each a line with one dash, the name and a type word (none for
// booleans), then an indented, tab-led help line; a flag whose default is false or empty shows no
// default.
TEST(UsageText, IsExact) {
  EXPECT_EQ(usageText("./kelvo"),
            "Usage of ./kelvo:\n"
            "  -ceph-socket-dir string\n"
            "    \tDirectory containing OSD admin sockets (default \"/var/run/ceph\")\n"
            "  -latency-by-size\n"
            "    \tExport latency histograms per request size class (about 600 more series per "
            "OSD)\n"
            "  -listen string\n"
            "    \tAddress to listen on for metrics (default \":9128\")\n"
            "  -parallel int\n"
            "    \tMaximum concurrent OSD scrapes (default 16)\n"
            "  -timeout duration\n"
            "    \tPer-OSD admin socket timeout (default 5s)\n"
            "  -version\n"
            "    \tPrint version and exit\n"
            "  -web.config.file string\n"
            "    \tPath to a web configuration file that enables TLS or basic authentication\n"
            "  -web.systemd-socket\n"
            "    \tServe on the listening socket passed by systemd instead of -listen\n");
}

// Everything that starts the program, with the configuration it starts with.
TEST(ParseCommandLine, Runs) {
  const Config d;
  struct Case {
    Args args;
    Config want;
  };
  // Copies the defaults and applies one change, so a case names only the fields its arguments set,
  // and every other field must stay at its default.
  auto with = [&](auto change) {
    Config c = d;
    change(c);
    return c;
  };
  // Boolean values accept spellings such as 1, T, True, TRUE and 0, F, False, false, while yes, an
  // empty value and tRUE are refused (see Errors).
  const Case cases[] = {
      {{}, d},
      // -version alone, with either dash count, or with a boolean after "="
      {{"-version"}, with([](Config& c) { c.version = true; })},
      {{"--version"}, with([](Config& c) { c.version = true; })},
      {{"-version=false"}, d},
      {{"-version=0"}, d},
      {{"-version=T"}, with([](Config& c) { c.version = true; })},
      {{"-version=True"}, with([](Config& c) { c.version = true; })},
      {{"-version=TRUE", "-version=F"}, d},
      // a boolean never takes the next argument: "false" ends the flags here
      {{"-version", "false"}, with([](Config& c) { c.version = true; })},
      {{"-version", "-parallel", "7"}, with([](Config& c) {
         // -parallel after a bare boolean is read as the next flag, not as the boolean's value.
         c.version = true;
         c.parallel = 7;
       })},
      // the other boolean by the same rules
      {{"-latency-by-size"}, with([](Config& c) { c.latencyBySize = true; })},
      {{"--latency-by-size=1", "-version"}, with([](Config& c) {
         c.latencyBySize = true;
         c.version = true;
       })},
      {{"-latency-by-size", "false"}, with([](Config& c) { c.latencyBySize = true; })},
      {{"-latency-by-size", "-latency-by-size=False"}, d},
      // values after "=" or in the next argument, even one that looks like a flag
      {{"-listen", ":1"}, with([](Config& c) { c.listen = ":1"; })},
      {{"--listen=:2"}, with([](Config& c) { c.listen = ":2"; })},
      {{"-listen="}, with([](Config& c) { c.listen = ""; })},
      {{"-listen=a=b"}, with([](Config& c) { c.listen = "a=b"; })},
      {{"-listen", "-parallel"}, with([](Config& c) { c.listen = "-parallel"; })},
      {{"-listen", ""}, with([](Config& c) { c.listen = ""; })},
      {{"-ceph-socket-dir", "/tmp/ceph/"}, with([](Config& c) { c.cephSocketDir = "/tmp/ceph/"; })},
      // the last value wins
      {{"-listen", ":1", "--listen", ":2"}, with([](Config& c) { c.listen = ":2"; })},
      // durations: zero and negative are handed on
      {{"-timeout", "0"}, with([](Config& c) { c.timeout = 0s; })},
      {{"-timeout=1.5s"}, with([](Config& c) { c.timeout = 1500ms; })},
      {{"-timeout", "2m"}, with([](Config& c) { c.timeout = 2min; })},
      {{"-timeout", "-2s"}, with([](Config& c) { c.timeout = -2s; })},
      {{"-timeout", "1h0.5ms"}, with([](Config& c) { c.timeout = 1h + 500us; })},
      // the end of the flags: everything after it is ignored, flags included
      {{"serve", "-version"}, d},
      {{"-", "-version"}, d},
      {{"--", "-version"}, d},
      {{"-parallel=3", "--", "-x"}, with([](Config& c) { c.parallel = 3; })},
      {{"-parallel", "3", "serve", "-parallel", "4"}, with([](Config& c) { c.parallel = 3; })},
      // the web flags: a text, and a boolean that never takes the next argument
      {{"-web.config.file", "/etc/k/web.yml"}, with([](Config& c) { c.webConfigFile = "/etc/k/web.yml"; })},
      {{"--web.config.file="}, d},
      {{"-web.systemd-socket"}, with([](Config& c) { c.webSystemdSocket = true; })},
      {{"-web.systemd-socket=false", "-web.config.file=-x"}, with([](Config& c) { c.webConfigFile = "-x"; })},
      {{"-web.systemd-socket", "false", "-version"}, with([](Config& c) { c.webSystemdSocket = true; })},
  };
  // Fields are compared one by one, so a failure names the field that differs, and where shows the
  // argument list.
  for (const Case& c : cases) {
    ParseOutcome got = parseCommandLine(withProgram(c.args));
    std::string where = ::testing::PrintToString(c.args);
    ASSERT_EQ(got.kind, ParseOutcome::Kind::Run) << where << "\n" << got.stderrText;
    EXPECT_EQ(got.exitStatus, 0) << where;
    EXPECT_EQ(got.stderrText, "") << where;
    EXPECT_EQ(got.config.listen, c.want.listen) << where;
    EXPECT_EQ(got.config.cephSocketDir, c.want.cephSocketDir) << where;
    // Durations compare by value across units, so a parsed 1.5s equals the 1500ms written in the
    // case.
    EXPECT_EQ(got.config.timeout, c.want.timeout) << where;
    EXPECT_EQ(got.config.parallel, c.want.parallel) << where;
    EXPECT_EQ(got.config.version, c.want.version) << where;
    EXPECT_EQ(got.config.latencyBySize, c.want.latencyBySize) << where;
    EXPECT_EQ(got.config.webConfigFile, c.want.webConfigFile) << where;
    EXPECT_EQ(got.config.webSystemdSocket, c.want.webSystemdSocket) << where;
  }
}

// The -parallel flag accepts a sign, the prefixes 0x, 0o and 0b, a bare leading 0 for octal, and
// underscores between digits or after a prefix, over the full int64 range.
TEST(ParseCommandLine, ReadsIntegersInEveryBase) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // For example 0_20 is octal: the leading 0 selects base 8 and the underscore is skipped, giving
  // 2*8 = 16.
  const Case cases[] = {
      {"16", 16},
      {"+16", 16},
      {"-16", -16},
      {"0", 0},
      {"-0", 0},
      {"0x10", 16},
      {"0X1f", 31},
      {"020", 16},
      {"0o20", 16},
      {"0O20", 16},
      {"0b1_0000", 16},
      {"0B10000", 16},
      {"1_000", 1000},
      {"0x_10", 16},
      {"0_20", 16},
      {"-0x8000000000000000", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) {
    ParseOutcome got = parseCommandLine({kProgram, "-parallel", c.text});
    ASSERT_EQ(got.kind, ParseOutcome::Kind::Run) << c.text << "\n" << got.stderrText;
    // The INT64_MIN cases show that a magnitude of 2^63 is accepted when negative, although 2^63
    // itself is out of range (see RefusesBadIntegers).
    EXPECT_EQ(got.config.parallel, c.want) << c.text;
  }
}

// Any -h or -help, with one or two dashes and any text after "=", gives kind Help and exit 0, with
// the usage text alone on standard error.
TEST(ParseCommandLine, HelpRequests) {
  const Args cases[] = {
      {"-h"},
      {"--h"},
      {"-help"},
      {"--help"},
      {"-h=1"},
      {"--help="},
      {"-version", "-h"},    // help wins over the version
      {"-h", "-undefined"},  // parsing stops at the help request
      {"-listen", ":1", "-help=x", "-parallel", "x"},
  };
  for (const Args& args : cases) {
    ParseOutcome got = parseCommandLine(withProgram(args));
    std::string where = ::testing::PrintToString(args);
    EXPECT_EQ(got.kind, ParseOutcome::Kind::Help) << where;
    EXPECT_EQ(got.exitStatus, 0) << where;
    EXPECT_EQ(got.stderrText, usageText(kProgram)) << where;
  }
}

// Each error is one line with its message, then the usage text, and exit status 2.
TEST(ParseCommandLine, Errors) {
  struct Case {
    Args args;
    std::string message;
  };
  // Names are matched exactly, case included, and the message shows a single dash whether one or
  // two were given; three dashes, or an empty name before "=", is bad syntax instead.
  const Case cases[] = {
      {{"-foo"}, "flag provided but not defined: -foo"},
      {{"--foo=bar"}, "flag provided but not defined: -foo"},
      {{"-Listen", ":1"}, "flag provided but not defined: -Listen"},
      {{"-helpme"}, "flag provided but not defined: -helpme"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-parallel", "4", "--timeout"}, "flag needs an argument: -timeout"},
      // the whole command line is read before the version counts
      {{"-version", "-parallel", "abc"}, R"(invalid value "abc" for flag -parallel: parse error)"},
      // the first error ends parsing, even before a help request
      {{"-parallel", "abc", "-h"}, R"(invalid value "abc" for flag -parallel: parse error)"},
      {{"-version=yes"}, R"(invalid boolean value "yes" for -version: parse error)"},
      {{"-version="}, R"(invalid boolean value "" for -version: parse error)"},
      {{"-version=tRUE"}, R"(invalid boolean value "tRUE" for -version: parse error)"},
      {{"-latency-by-size=yes"},
       R"(invalid boolean value "yes" for -latency-by-size: parse error)"},
      {{"-latency-by-size-"}, "flag provided but not defined: -latency-by-size-"},
      {{"-web.systemd-socket=on"}, R"(invalid boolean value "on" for -web.systemd-socket: parse error)"},
      {{"-web.config.file"}, "flag needs an argument: -web.config.file"},
      {{"-web.config"}, "flag provided but not defined: -web.config"},
      // a number other than 0 needs a unit; an overflowing duration is a parse error too
      {{"-timeout", "5"}, R"(invalid value "5" for flag -timeout: parse error)"},
      {{"-timeout="}, R"(invalid value "" for flag -timeout: parse error)"},
      {{"-timeout", "1d"}, R"(invalid value "1d" for flag -timeout: parse error)"},
      {{"-timeout", "3000000h"}, R"(invalid value "3000000h" for flag -timeout: parse error)"},
      // %q escapes quotes, backslashes and control characters
      {{"-parallel", "a\"b\\c\td"},
       R"(invalid value "a\"b\\c\td" for flag -parallel: parse error)"},
  };
  // The message, a newline, then the full usage text; exit status 2 sets errors apart from the 0
  // of runs and help.
  for (const Case& c : cases) {
    ParseOutcome got = parseCommandLine(withProgram(c.args));
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.kind, ParseOutcome::Kind::Error) << where;
    EXPECT_EQ(got.exitStatus, 2) << where;
    EXPECT_EQ(got.stderrText, c.message + "\n" + usageText(kProgram)) << where;
  }
}

// Only the message line is checked here, since Errors covers the usage text after it; the reason
// at its end tells a malformed number (parse error) from a well-formed one beyond int64 (value out
// of range).
TEST(ParseCommandLine, RefusesBadIntegers) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // 9223372036854775808 is 2^63, one more than INT64_MAX, so it is out of range although
  // -9223372036854775808 is accepted.
  const Case cases[] = {
      {"", "parse error"},
      {"abc", "parse error"},
      {"-", "parse error"},
      {"+-1", "parse error"},
      {" 1", "parse error"},
      {"1.0", "parse error"},
      {"1e3", "parse error"},
      {"08", "parse error"},  // a leading 0 means octal
      {"0x", "parse error"},
      {"0b", "parse error"},
      {"0x1g", "parse error"},
      {"0b102", "parse error"},
      // underscores only between digits or right after a prefix
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"1__0", "parse error"},
      {"0x_", "parse error"},
      {"-_1", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"99999999999999999999", "value out of range"},
      {"0x10000000000000000", "value out of range"},
      // the overflow is found before the bad digit behind it
      {"99999999999999999999x", "value out of range"},
  };
  for (const Case& c : cases) {
    ParseOutcome got = parseCommandLine({kProgram, "-parallel", c.text});
    EXPECT_EQ(got.kind, ParseOutcome::Kind::Error) << c.text;
    // Keeps the text up to the first newline; with no newline find gives npos and substr takes the
    // whole text.
    std::string line = got.stderrText.substr(0, got.stderrText.find('\n'));
    EXPECT_EQ(line, "invalid value \"" + std::string(c.text) + "\" for flag -parallel: " + c.reason)
        << c.text;
  }
}

}  // namespace
}  // namespace kelvo::app
