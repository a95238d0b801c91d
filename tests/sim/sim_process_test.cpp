// The simulator binary over real Unix sockets: recorded answers, the ways a real OSD answers
// odd requests, each fault, live mode, shutdown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json.h"
#include "support/fake_osd.h"
#include "support/simulator.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelvo::test::Simulator;
using std::chrono::milliseconds;

// Each request ends in a zero byte; without it the simulator keeps waiting, as
// RequestLimitsAndTerminators shows.
const std::string histogramDump =
    std::string(R"({"prefix": "perf histogram dump", "format": "json"})") + '\0';
const std::string perfDump = std::string(R"({"prefix": "perf dump", "format": "json"})") + '\0';

std::string fixture(const std::string& name) {
  return kelvo::test::readTestdata("osd/" + name);
}

// The text with every run of digits and points replaced by one '#'.
std::string maskNumbers(std::string_view text) {
  // Example: "avg 1.25 x10" becomes "avg # x#", because the point and the digits around it fold
  // into one mark.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    bool numeric = (text[i] >= '0' && text[i] <= '9') || text[i] == '.';
    if (!numeric) {
      out += text[i];
    } else if (out.empty() || out.back() != '#') {
      out += '#';
    }
  }
  return out;
}

// The first four bytes, read as a big-endian length, or 0 when fewer than four arrived. For
// example, the bytes 04 00 00 01 give 67108865.
uint32_t announced(const std::string& received) {
  if (received.size() < 4) return 0;
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(received[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// One exchange as a client sees it.
struct Exchange {
  // Eof is a clean close by the peer, Reset is ECONNRESET, Timeout means the deadline passed with
  // the socket still open, and Refused is ECONNREFUSED on connect. Error covers the rest and stays
  // the value after a failed send.
  enum class End { Eof, Reset, Timeout, Refused, Error };
  End end = End::Error;
  std::string received;
};

Exchange exchange(const std::string& path, const std::string& request, int waitMs = 5000) {
  Exchange ex;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zero-filled and the copy keeps one byte back, so a long path is cut but stays
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ex.end = errno == ECONNREFUSED ? Exchange::End::Refused : Exchange::End::Error;
    ::close(fd);
    return ex;
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A short send is
  // counted as a failure.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return ex;
  }
  Clock::time_point deadline = Clock::now() + milliseconds(waitMs);
  char buf[65536];
  for (;;) {
    // The time left is measured again on each pass, so several reads together never wait longer
    // than waitMs.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // A poll result of 0 is the timeout. A poll error falls through to recv, which then reports
    // it.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
      ex.end = Exchange::End::Timeout;
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      ex.received.append(buf, static_cast<size_t>(n));
      continue;
    }
    // Reset shows up when the server closes while the client's bytes are still unread, as with a
    // request over the limit.
    ex.end = n == 0                ? Exchange::End::Eof
             : errno == ECONNRESET ? Exchange::End::Reset
                                   : Exchange::End::Error;
    break;
  }
  ::close(fd);
  return ex;
}

// OSDs 0 and 1 answer normally (replaying osd.0 and osd.1 in turn); each of the others has one
// fault.
class SimServing : public ::testing::Test {
 protected:
  // One simulator process with OSDs 0 to 9 is shared by every test in this suite, so the faults
  // are fixed per id for the whole suite.
  static void SetUpTestSuite() {
    sim_ = new Simulator({"--count", "10", "--fault", "2:close", "--fault", "3:short:100",
                           "--fault", "4:garbage", "--fault", "5:zero", "--fault", "6:oversize",
                           "--fault", "7:silent", "--fault", "8:delay:150", "--fault", "9:refuse"});
    ASSERT_TRUE(sim_->ready()) << sim_->err();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(sim_, nullptr); }

  static Simulator* sim_;
};
Simulator* SimServing::sim_ = nullptr;

TEST_F(SimServing, ServesTheRecordedDumpsByteForByte) {
  struct Case {
    std::string id, request, file;
  };
  // Each recorded dump must come back framed exactly as frame builds it, followed by a close.
  for (const Case& c : std::vector<Case>{
           {"0", histogramDump, "osd.0.perf_histogram_dump.json"},
           {"0", perfDump, "osd.0.perf_dump.json"},
           {"1", histogramDump, "osd.1.perf_histogram_dump.json"},
           {"1", perfDump, "osd.1.perf_dump.json"},
       }) {
    Exchange ex = exchange(sim_->socket(c.id), c.request);
    EXPECT_EQ(ex.end, Exchange::End::Eof) << c.file;
    // Comparing with EXPECT_TRUE keeps a mismatch from printing both whole dumps.
    EXPECT_TRUE(ex.received == kelvo::test::frame(fixture(c.file))) << c.file;
  }
}

TEST_F(SimServing, AnswersOddRequestsLikeARealOsd) {
  struct Case {
    std::string request, file;
  };
  using namespace std::string_literals;
  // Each odd request is compared byte for byte with the answer recorded from a real OSD for that
  // probe.
  for (const Case& c : std::vector<Case>{
           {R"({"prefix": "no such command", "format": "json"})"s + '\0',
            "osd.0.probe.unknown_command.bin"},
           {"{}\0"s, "osd.0.probe.empty_object.bin"},
           {R"({"prefix": "perf dump", "format": )"s + '\0', "osd.0.probe.malformed_json.bin"},
           {"perf histogram dump\0"s, "osd.0.probe.not_json_plain_prefix.bin"},
           {R"({"prefix": "perf histogram dump"})"s + '\0', "osd.0.probe.no_format_key.bin"},
           {R"({"prefix": "version", "format": "json-pretty"})"s + '\0',
            "osd.0.probe.format_json_pretty.bin"},
           {R"({"prefix": "version", "format": "json"})"s + '\n',
            "osd.0.probe.newline_terminated.bin"},
           {R"({"prefix": "version", "format": "json"})"s + '\0', "osd.0.version.json"},
       }) {
    Exchange ex = exchange(sim_->socket("0"), c.request);
    EXPECT_EQ(ex.end, Exchange::End::Eof) << c.file;
    EXPECT_TRUE(ex.received == kelvo::test::frame(fixture(c.file))) << c.file << "\n"
                                                        << ex.received.substr(0, 200);
  }

  // The old binary request for a perf dump: the pretty perf dump. The recorded answer was taken
  // a little later than the recorded perf dump, so only the numbers may differ.
  Exchange ex = exchange(sim_->socket("0"), std::string("\0\0\0\1", 4));
  // The legacy answer is still framed: the announced length equals the bytes after the header.
  ASSERT_EQ(ex.end, Exchange::End::Eof);
  ASSERT_EQ(announced(ex.received), ex.received.size() - 4);
  // Only the layout and the text must match. Every number is masked, because the two recordings
  // were taken at different moments.
  EXPECT_EQ(maskNumbers(ex.received.substr(4)),
            maskNumbers(fixture("osd.0.probe.legacy_binary_code_1.bin")));
}

// The server reads at most 1024 bytes looking for the zero byte. A terminator at byte 1024 (39
// bytes of JSON, 984 spaces and the zero) is answered. 1024 bytes without a terminator get a plain
// close, and 1051 bytes get a reset. A lone zero byte or an unfinished request is left open with
// no answer.
TEST_F(SimServing, RequestLimitsAndTerminators) {
  std::string version = R"({"prefix": "version", "format": "json"})";
  struct Case {
    std::string name, request;
    Exchange::End end;
    std::string received;
  };
  for (const Case& c : std::vector<Case>{
           {"terminator as byte 1024", version + std::string(1023 - version.size(), ' ') + '\0',
            Exchange::End::Eof, kelvo::test::frame(fixture("osd.0.version.json"))},
           {"1024 bytes without terminator", std::string(1024, 'x'), Exchange::End::Eof, ""},
           {"over 1024 bytes", version + std::string(1050 - version.size(), ' ') + '\0',
            Exchange::End::Reset, ""},
           {"lone zero byte", std::string(1, '\0'), Exchange::End::Timeout, ""},
           {"no terminator", version, Exchange::End::Timeout, ""},
       }) {
    // The short 250 ms wait keeps the cases that expect a timeout quick.
    Exchange ex = exchange(sim_->socket("0"), c.request, 250);
    EXPECT_EQ(ex.end, c.end) << c.name;
    EXPECT_TRUE(ex.received == c.received) << c.name;
  }
}

TEST_F(SimServing, FaultsMisbehaveAsAsked) {
  // OSD n replays osd.(n % 2).
  const std::string odd = fixture("osd.1.perf_histogram_dump.json");
  const std::string even = fixture("osd.0.perf_histogram_dump.json");

  // Fault close: the connection ends without a byte.
  Exchange closed = exchange(sim_->socket("2"), histogramDump);
  EXPECT_EQ(closed.end, Exchange::End::Eof);
  EXPECT_EQ(closed.received, "");

  // Fault short:100: the header announces the full length of osd.1's dump (OSD 3 is odd), but only
  // its first 100 bytes follow.
  Exchange shortened = exchange(sim_->socket("3"), histogramDump);
  EXPECT_EQ(shortened.end, Exchange::End::Eof);
  EXPECT_EQ(announced(shortened.received), odd.size());
  EXPECT_EQ(shortened.received.substr(4), odd.substr(0, 100));

  // Fault garbage: a correctly framed body that is a non-empty prefix of osd.0's dump and does not
  // parse as JSON.
  Exchange garbage = exchange(sim_->socket("4"), histogramDump);
  EXPECT_EQ(garbage.end, Exchange::End::Eof);
  std::string body = garbage.received.substr(4);
  EXPECT_EQ(announced(garbage.received), body.size());
  EXPECT_FALSE(kelvo::sim::parseJson(body));
  EXPECT_TRUE(!body.empty() && even.starts_with(body));

  // Fault zero: nothing but a header announcing zero bytes.
  Exchange zero = exchange(sim_->socket("5"), histogramDump);
  EXPECT_EQ(zero.end, Exchange::End::Eof);
  EXPECT_EQ(zero.received, std::string(4, '\0'));

  // Fault oversize: only a header announcing 67108865 bytes, with no body.
  Exchange oversize = exchange(sim_->socket("6"), histogramDump);
  EXPECT_EQ(oversize.end, Exchange::End::Eof);
  EXPECT_EQ(oversize.received, std::string("\x04\0\0\x01", 4));

  // Fault silent: the connection stays open and quiet until the client gives up.
  Exchange silent = exchange(sim_->socket("7"), histogramDump, 250);
  EXPECT_EQ(silent.end, Exchange::End::Timeout);
  EXPECT_EQ(silent.received, "");

  // The clock starts before connecting, so the 150 ms delay is measured over the whole exchange.
  Clock::time_point start = Clock::now();
  Exchange delayed = exchange(sim_->socket("8"), histogramDump);
  EXPECT_GE(Clock::now() - start, milliseconds(150));
  EXPECT_EQ(delayed.end, Exchange::End::Eof);
  EXPECT_TRUE(delayed.received == kelvo::test::frame(even));

  struct stat st {};
  // Fault refuse: the socket file exists but connect gets ECONNREFUSED.
  ASSERT_EQ(::stat(sim_->socket("9").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(exchange(sim_->socket("9"), histogramDump).end, Exchange::End::Refused);
}

// Walks two answers of the same shape and fails on any number that went down (avgtime, a
// ratio, may).
void expectNoDecrease(const kelvo::sim::Node& a, const kelvo::sim::Node& b,
                      const std::string& path) {
  // Both trees must have the same kind, keys and item count at every level before their numbers
  // are compared.
  ASSERT_EQ(a.kind, b.kind) << path;
  ASSERT_EQ(a.keys, b.keys) << path;
  ASSERT_EQ(a.items.size(), b.items.size()) << path;
  // Paths ending in /avgtime are skipped. Elsewhere the number text is parsed with stod and must
  // not be smaller in the later answer.
  if (a.kind == kelvo::sim::Node::Kind::Number && !path.ends_with("/avgtime")) {
    EXPECT_LE(std::stod(a.text), std::stod(b.text)) << path;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    expectNoDecrease(a.items[i], b.items[i],
                     path + "/" + (a.keys.empty() ? std::to_string(i) : a.keys[i]));
  }
}

// Sums every cell of every row under "values" in each histogram under "osd".
int64_t histogramTotal(const kelvo::sim::Node& dump) {
  int64_t total = 0;
  for (const auto& h : dump.find("osd")->items) {
    for (const auto& row : h.find("values")->items) {
      for (const auto& cell : row.items) total += std::stoll(cell.text);
    }
  }
  return total;
}

TEST(SimLiveProcess, CountsGrowAndNeverDecrease) {
  // With --first-id 7 and --id-width 3 the two OSDs are named 007 and 008.
  Simulator sim({"--count", "2", "--first-id", "7", "--id-width", "3", "--live", "11"});
  ASSERT_TRUE(sim.ready()) << sim.err();
  const std::string socket = sim.socket("007");
  // Two answers in a row for each request must keep the same shape and must not lose counts.
  for (const std::string& request : {histogramDump, perfDump}) {
    Exchange first = exchange(socket, request);
    Exchange second = exchange(socket, request);
    ASSERT_EQ(first.end, Exchange::End::Eof);
    ASSERT_EQ(second.end, Exchange::End::Eof);
    auto a = kelvo::sim::parseJson(first.received.substr(4));
    auto b = kelvo::sim::parseJson(second.received.substr(4));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(announced(first.received), first.received.size() - 4);
    expectNoDecrease(*a, *b, "");
  }

  // The histograms gain events as time passes.
  auto total = [&] {
    Exchange ex = exchange(socket, histogramDump);
    auto tree = kelvo::sim::parseJson(ex.received.substr(4));
    return tree ? histogramTotal(*tree) : -1;
  };
  int64_t before = total();
  // The histograms are polled every 50 ms for up to 10 s until their total grows.
  Clock::time_point giveUp = Clock::now() + std::chrono::seconds(10);
  int64_t after = before;
  while (after <= before && Clock::now() < giveUp) {
    std::this_thread::sleep_for(milliseconds(50));
    after = total();
  }
  EXPECT_GT(after, before);

  // With no format key, OSD 008 gives a pretty answer that still ends in "}\n" and still parses.
  Exchange pretty = exchange(sim.socket("008"), std::string(R"({"prefix": "perf dump"})") + '\0');
  EXPECT_TRUE(pretty.received.ends_with("}\n"));
  EXPECT_TRUE(kelvo::sim::parseJson(pretty.received.substr(4)));
}

// Newer releases replay their own recorded answers, as they are and in live mode.
TEST(SimReleaseProcess, ReplaysTheChosenRelease) {
  // Each release is read from its own testdata folder, "osd-<release>/".
  for (const std::string release : {"18.2", "20.2"}) {
    SCOPED_TRACE(release);
    const std::string folder = "osd-" + release + "/";
    Simulator sim({"--count", "2", "--release", release});
    ASSERT_TRUE(sim.ready()) << sim.err();
    for (const std::string id : {"0", "1"}) {
      for (const auto& [request, file] : {std::pair{histogramDump, ".perf_histogram_dump.json"},
                                          std::pair{perfDump, ".perf_dump.json"}}) {
        Exchange ex = exchange(sim.socket(id), request);
        EXPECT_EQ(ex.end, Exchange::End::Eof);
        EXPECT_TRUE(ex.received == kelvo::test::frame(kelvo::test::readTestdata(folder + "osd." + id + file))) << id << file;
      }
    }

    // In live mode the answers built from this release's recording must also keep their shape and
    // not decrease.
    Simulator live({"--count", "1", "--release", release, "--live", "3"});
    ASSERT_TRUE(live.ready()) << live.err();
    Exchange first = exchange(live.socket("0"), perfDump);
    Exchange second = exchange(live.socket("0"), perfDump);
    auto a = kelvo::sim::parseJson(first.received.substr(4));
    auto b = kelvo::sim::parseJson(second.received.substr(4));
    ASSERT_TRUE(a && b);
    expectNoDecrease(*a, *b, "");
    // The live perf dump must contain the "issued_deferred_writes" key.
    EXPECT_NE(first.received.find("\"issued_deferred_writes\""), std::string::npos);
  }
}

TEST(SimShutdown, TerminationRemovesEverySocket) {
  // Before the stop, the socket of the refusing OSD exists as well.
  Simulator sim({"--count", "3", "--fault", "1:refuse"});
  ASSERT_TRUE(sim.ready()) << sim.err();
  EXPECT_TRUE(fs::exists(sim.socket("1")));
  // A clean stop exits with 0 and leaves the socket directory empty.
  EXPECT_EQ(sim.stop(), 0);
  EXPECT_TRUE(fs::is_empty(sim.dir()));
}

TEST(SimShutdown, BadCommandLineExitsWithUsage) {
  // A count of zero is rejected: the process exits with status 2 and prints the error and the
  // usage line.
  Simulator sim({"--count", "0"});
  EXPECT_FALSE(sim.ready());
  EXPECT_EQ(sim.exitStatus(), 2);
  EXPECT_NE(sim.err().find("--count: want a whole number"), std::string::npos);
  EXPECT_NE(sim.err().find("usage: kelvo-osd-sim"), std::string::npos);
}

}  // namespace
