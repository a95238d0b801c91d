#include "adminsock/exchange.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "adminsock/decode.h"
#include "support/coroutine.h"
#include "support/fake_osd.h"

namespace kelvo::adminsock {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeOsd;
using test::Reply;

constexpr std::chrono::nanoseconds second = std::chrono::seconds(1);

Result<std::vector<char>> ask(const std::string& path,
                              std::chrono::nanoseconds budget = 5 * second) {
  return test::runToEnd(adminSocketCommand(path, std::string(histogramDumpCommand), budget));
}

std::string text(const std::vector<char>& v) {
  return std::string(v.begin(), v.end());
}

TEST(Exchange, SendsTheCommandAndAZeroByteAndReadsTheFramedBody) {
  test::TempDir dir;
  FakeOsd osd(dir / "ceph-osd.0.asok");
  const std::string hist = test::readTestdata("osd/osd.0.perf_histogram_dump.json");
  const std::string perf = test::readTestdata("osd/osd.0.perf_dump.json");
  osd.serveOsd(hist, perf);

  auto h = test::runToEnd(dumpOSD(osd.path(), 5 * second));
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(*h, *decodeHistogramDump(hist));
  auto b = test::runToEnd(dumpBluestore(osd.path(), 5 * second));
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(*b, *decodePerfDump(perf));

  const auto requests = osd.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0],
            std::string(R"({"prefix": "perf histogram dump", "format": "json"})") + '\0');
  EXPECT_EQ(requests[0].size(), 52u);
  EXPECT_EQ(requests[1], std::string(R"({"prefix": "perf dump", "format": "json"})") + '\0');
  EXPECT_EQ(requests[1].size(), 42u);
  EXPECT_EQ(osd.connections(), 2);  // a connection of its own for each exchange
}

TEST(Exchange, LengthLimits) {
  test::TempDir dir;
  FakeOsd osd(dir / "s");
  // Exactly the limit passes.
  Reply full = Reply::raw(test::lengthField(maxResponseBytes));
  full.fill = maxResponseBytes;
  osd.push(full);
  auto r = ask(osd.path(), 3600 * second);  // slow under sanitizers
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->size(), maxResponseBytes);

  // A byte more is refused at once, without waiting for a body that never comes.
  Reply tooLarge = Reply::raw(test::lengthField(maxResponseBytes + 1));
  tooLarge.end = Reply::End::Hold;
  osd.push(tooLarge);
  r = ask(osd.path(), 3600 * second);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "response too large: 67108865 bytes");
}

// Each way an exchange can fail after connecting, and its text (a peer that ends the stream early:
// the fault test's table of every cut). The descriptor count of the process is the same
// after all of them: every connection was closed.
TEST(Exchange, FailuresAndTheirTexts) {
  test::TempDir dir;
  const std::string path = dir / "ceph-osd.0.asok";
  const auto hold = [](std::string bytes) {
    Reply r = Reply::raw(std::move(bytes));
    r.end = Reply::End::Hold;
    return r;
  };
  struct Case {
    std::string name;
    Reply reply;
    std::chrono::nanoseconds budget;
    std::string error;
  };
  const Case cases[] = {
      {"zero length", Reply::raw(std::string(4, '\0')), 5 * second, "zero-length response"},
      {"largest length", Reply::raw("\xff\xff\xff\xff"), 5 * second,
       "response too large: 4294967295 bytes"},
      {"reset before the length", Reply::reset(), 5 * second,
       "read length: read unix ->" + path + ": connection reset by peer"},
      {"reset inside the body", Reply::reset(test::lengthField(100) + std::string(10, 'b')), 5 * second,
       "read body: read unix ->" + path + ": connection reset by peer"},
      {"never answers", Reply::hold(), second / 10,
       "read length: read unix ->" + path + ": i/o timeout"},
      {"answers too late", Reply::body("{}").after(2s), second / 10,
       "read length: read unix ->" + path + ": i/o timeout"},
      {"body stalls", hold(test::lengthField(100) + "{"), second / 10,
       "read body: read unix ->" + path + ": i/o timeout"},
      {"no budget", Reply::body("{}"), 0ns, "write: write unix ->" + path + ": i/o timeout"},
  };
  const int descriptors = test::openDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      FakeOsd osd(path);
      osd.push(c.reply);
      auto r = ask(path, c.budget);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      // A failed step wraps the socket layer's error, which stays reachable as the cause.
      for (std::string_view step : {"write: ", "read length: ", "read body: "}) {
        if (c.error.starts_with(step)) {
          ASSERT_NE(r.error().cause(), nullptr);
          EXPECT_EQ(r.error().cause()->message(), c.error.substr(step.size()));
        }
      }
      if (c.budget == 0ns) {
        EXPECT_TRUE(osd.requests().empty());  // nothing was sent
      }
    }
    EXPECT_EQ(test::openDescriptors(), descriptors);
  }
}

// Each way of failing to connect, and its text; the socket layer's error stays reachable as the
// cause. Nothing is left open.
TEST(Exchange, DialFailures) {
  test::TempDir dir;
  const std::string missing = dir / "ceph-osd.1.asok";
  const std::string file = dir / "ceph-osd.5.asok";
  std::ofstream(file).put('x');  // a plain file with a socket's name, as discovery may list it
  FakeOsd serving(dir / "ceph-osd.2.asok");
  serving.serveOsd("{}", "{}");
  FakeOsd closed(dir / "ceph-osd.4.asok");
  closed.closeListener();
  const std::string tooLong = dir.path() + "/" + std::string(120, 'x');

  struct Case {
    std::string path;
    std::chrono::nanoseconds budget;
    std::string error;  // the cause's text; the exchange's is "dial: " and this
  };
  const Case cases[] = {
      {missing, 5 * second, "dial unix " + missing + ": connect: no such file or directory"},
      {file, 5 * second, "dial unix " + file + ": connect: connection refused"},
      {closed.path(), 5 * second, "dial unix " + closed.path() + ": connect: connection refused"},
      {tooLong, 5 * second, "dial unix " + tooLong + ": connect: invalid argument"},
      // A negative budget fails before connecting.
      {serving.path(), -1ns, "dial unix " + serving.path() + ": i/o timeout"},
  };
  const int descriptors = test::openDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ask(c.path, c.budget);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "dial: " + c.error);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), c.error);
    EXPECT_EQ(test::openDescriptors(), descriptors);
  }
  EXPECT_EQ(serving.connections(), 0);
}

// A listener whose queue is full refuses at once instead of keeping the caller waiting.
TEST(Exchange, FullListenQueueFailsAtOnce) {
  test::TempDir dir;
  const std::string path = dir / "ceph-osd.3.asok";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 0), 0);  // never accepts; the first connection fills the queue

  auto first = ask(path, second / 20);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "read length: read unix ->" + path + ": i/o timeout");
  auto second_ = ask(path, 3600 * second);
  ASSERT_FALSE(second_.has_value());
  EXPECT_EQ(second_.error().message(),
            "dial: dial unix " + path + ": connect: resource temporarily unavailable");
  ::close(fd);
}

TEST(Exchange, UsesOnlyTheAnnouncedBytes) {
  test::TempDir dir;
  FakeOsd osd(dir / "s");
  osd.push(Reply::raw(test::frame("{}") + "trailing bytes"));
  auto r = ask(osd.path());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(text(*r), "{}");

  // The same when the peer keeps the connection open after the extra bytes.
  Reply more = Reply::raw(test::frame("[1]") + std::string(100, 'z'));
  more.end = Reply::End::Hold;
  osd.push(more);
  r = ask(osd.path(), 3600 * second);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(text(*r), "[1]");
}

TEST(Exchange, LargeBudgetsDoNotOverflowTheDeadline) {
  test::TempDir dir;
  FakeOsd osd(dir / "s");
  osd.push(Reply::body("ok"));
  auto r = ask(osd.path(), std::chrono::nanoseconds::max());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(text(*r), "ok");
}

TEST(Dump, ErrorsOfTheExchangeGoUpUnchangedAndDecodingErrorsAsParse) {
  test::TempDir dir;
  FakeOsd osd(dir / "ceph-osd.0.asok");
  osd.on(std::string(histogramDumpCommand),
         Reply::body(test::readTestdata("osd/osd.0.probe.unknown_command.bin")));
  osd.on(std::string(perfDumpCommand), Reply::body(R"({"bluestore": [1]})"));
  auto h = test::runToEnd(dumpOSD(osd.path(), 5 * second));
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message(),
            "parse: invalid character 'E' looking for beginning of value at offset 0");
  auto b = test::runToEnd(dumpBluestore(osd.path(), 5 * second));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "parse: cannot decode array into an object at offset 14");

  osd.otherwise(Reply::close());
  osd.on(std::string(histogramDumpCommand), Reply::close());
  osd.on(std::string(perfDumpCommand), Reply::raw(std::string(4, '\0')));
  h = test::runToEnd(dumpOSD(osd.path(), 5 * second));
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message(), "read length: EOF");
  b = test::runToEnd(dumpBluestore(osd.path(), 5 * second));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "zero-length response");
}

// Many exchanges run at once on one thread, each on its own connection.
TEST(Exchange, ManyAtOnceOnOneThread) {
  test::TempDir dir;
  FakeOsd osd(dir / "s");
  osd.otherwise(Reply::body(R"({"osd": {}})").after(500ms));
  constexpr int n = 40;
  asio::io_context ioc;
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(ioc, dumpOSD(osd.path(), 30 * second),
                   [&](std::exception_ptr, Result<HistogramSet> r) { ok += r.has_value(); });
  }
  ioc.run();
  EXPECT_EQ(ok, n);
  EXPECT_EQ(osd.maxConcurrent(), n);
}

// An exchange abandoned mid-way (its io_context destroyed) leaves nothing behind.
TEST(Exchange, AbandonedExchangeClosesItsConnection) {
  test::TempDir dir;
  const int descriptors = test::openDescriptors();
  {
    FakeOsd osd(dir / "s");
    osd.otherwise(Reply::hold());
    asio::io_context ioc;
    bool finished = false;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ioc, adminSocketCommand(osd.path(), "x", 3600 * second),
                     [&](std::exception_ptr, Result<std::vector<char>>) { finished = true; });
    }
    while (osd.stats().active() < 3) ioc.run_for(10ms);
    EXPECT_FALSE(finished);
  }
  EXPECT_EQ(test::openDescriptors(), descriptors);
}

}  // namespace
}  // namespace kelvo::adminsock
