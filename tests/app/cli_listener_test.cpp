#include <signal.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "adminsock/exchange.h"
#include "app/cli_test_support.h"
#include "support/log_capture.h"
#include "app/signals.h"
#include "support/fake_osd.h"

namespace kelvo::app {
namespace {

using test::LogCapture;
using testing::runUntil;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kTimeout = 5s;

// A host with one OSD whose histogram dump takes a while, long enough to send signals during it.
struct SlowHost {
  SlowHost() : osd(dir / "ceph-osd.0.asok") {
    osd.on(std::string(adminsock::histogramDumpCommand), test::Reply::body("{}").after(300ms));
  }
  test::TempDir dir;
  test::FakeOsd osd;
};

// Each report line by its kind, time stamps and durations left out.
Lines kinds(const Lines& messages) {
  Lines out;
  for (const std::string& m : messages) {
    if (m.starts_with("  scraped in ")) {
      out.push_back("scraped");
    } else if (m.starts_with("Probing ")) {
      out.push_back("probing");
    } else if (m.starts_with("Discovered ")) {
      out.push_back("list");
    } else if (m.starts_with("  osd.")) {
      out.push_back("osd");
    } else {
      out.push_back(m);
    }
  }
  return out;
}

// While a probe runs, the first signal of a burst waits and runs after it; the rest are lost.
TEST(SignalListener, BurstDuringSlowProbe) {
  struct Case {
    std::vector<int> burst;
    Lines want;
    int64_t connections;
  };
  const Case cases[] = {
      {{SIGUSR2, SIGUSR2}, {"probing", "scraped", "probing", "scraped"}, 2},
      {{SIGUSR2, SIGUSR2, SIGUSR2}, {"probing", "scraped", "probing", "scraped"}, 2},
      {{SIGUSR1, SIGUSR2, SIGUSR2}, {"probing", "scraped", "list", "osd"}, 1},
  };
  for (const Case& c : cases) {
    SlowHost host;
    LogCapture log;
    boost::asio::io_context ioc;
    SignalListener listener(ioc.get_executor(), host.dir.path(), kTimeout);

    listener.deliver(SIGUSR2);
    runUntil(ioc, [&] { return host.osd.requests().size() == 1; });  // the probe is under way
    for (int s : c.burst) listener.deliver(s);
    ioc.run();  // without start() nothing but the reports keeps the loop alive

    std::string where = ::testing::PrintToString(c.burst);
    EXPECT_EQ(kinds(log.lines()), c.want) << where;
    EXPECT_EQ(listener.reportsStarted(), 2) << where;
    EXPECT_EQ(listener.signalsDropped(), static_cast<int64_t>(c.burst.size()) - 1) << where;
    EXPECT_FALSE(listener.busy()) << where;
    EXPECT_EQ(host.osd.connections(), c.connections) << where;
  }
}

TEST(SignalListener, IgnoresOtherSignalNumbers) {
  SlowHost host;
  LogCapture log;
  boost::asio::io_context ioc;
  SignalListener listener(ioc.get_executor(), host.dir.path(), kTimeout);
  listener.deliver(SIGHUP);
  listener.deliver(SIGUSR1);
  ioc.run();
  EXPECT_EQ(kinds(log.lines()), (Lines{"list", "osd"}));
  EXPECT_EQ(listener.signalsDropped(), 0);
}

// Real signals through the process's signal handling, raised on this thread.
TEST(SignalListener, TakesRealSignals) {
  SlowHost host;
  LogCapture log;
  boost::asio::io_context ioc;
  SignalListener listener(ioc.get_executor(), host.dir.path(), kTimeout);
  listener.start();

  ASSERT_EQ(::raise(SIGUSR1), 0);
  runUntil(ioc, [&] { return listener.reportsStarted() == 1 && !listener.busy(); });
  EXPECT_EQ(log.lines(), (Lines{"Discovered 1 OSD(s) under " + host.dir.path() + ":",
                                   "  osd.0 -> " + (host.dir / "ceph-osd.0.asok")}));

  ASSERT_EQ(::raise(SIGUSR2), 0);
  runUntil(ioc, [&] { return host.osd.requests().size() == 1; });
  ASSERT_EQ(::raise(SIGUSR2), 0);
  ASSERT_EQ(::raise(SIGUSR2), 0);
  runUntil(ioc, [&] { return listener.reportsStarted() == 3 && !listener.busy(); });
  EXPECT_EQ(kinds(log.lines()),
            (Lines{"list", "osd", "probing", "scraped", "probing", "scraped"}));
  EXPECT_EQ(listener.signalsDropped(), 1);
  EXPECT_EQ(host.osd.connections(), 2);
}

}  // namespace
}  // namespace kelvo::app
