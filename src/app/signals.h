// SIGUSR1 and SIGUSR2: diagnostic reports written to the log on demand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adminsock/records.h"
#include "common/error.h"

namespace kelvo::app {

// The listener's queue, a channel with room for one signal: one report runs at a time, one
// further signal waits while it runs, and any more are dropped. Plain state without I/O or locks;
// the listener uses it from its strand only.
class ReportQueue {
 public:
  // A signal arrived. Returns it when no report runs: the caller starts that report now.
  // Otherwise the signal waits in the free slot, or is dropped when the slot is taken.
  std::optional<int> arrive(int signal);
  // The running report ended. Returns the waiting signal, whose report the caller starts now.
  std::optional<int> finish();

  bool busy() const { return busy_; }
  std::optional<int> waiting() const { return waiting_; }
  int64_t dropped() const { return dropped_; }

 private:
  bool busy_ = false;
  std::optional<int> waiting_;
  int64_t dropped_ = 0;
};

// Subscribes SIGUSR1/SIGUSR2 (boost::asio::signal_set, whose handler only writes to a pipe) and
// runs the reports one at a time on a strand of `ex`, through a ReportQueue. No failure ends it.
class SignalListener {
 public:
  SignalListener(boost::asio::any_io_executor ex, std::string sockDir,
                 std::chrono::nanoseconds timeout);
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;
  ~SignalListener();

  // Subscribes the two signals and takes them for as long as the executor runs. Call once.
  void start();

  // Hands `signal` to the queue as if it had been received; callable from any thread.
  void deliver(int signal);

  // Reports started so far and signals dropped so far; read them on the executor's thread.
  int64_t reportsStarted() const;
  int64_t signalsDropped() const;
  bool busy() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// SIGUSR1: the discovered admin sockets, one log line each, under a head line with their count.
boost::asio::awaitable<void> dumpOSDList(std::string sockDir);

// SIGUSR2: a histogram dump of the first discovered OSD and a summary of what came back.
boost::asio::awaitable<void> dumpOneOSD(std::string sockDir, std::chrono::nanoseconds timeout);

// The report texts, one entry per log line.
std::vector<std::string> osdListLines(std::string_view sockDir,
                                      const Result<std::vector<adminsock::OsdSocket>>& found);
std::vector<std::string> histogramSummaryLines(const adminsock::HistogramSet& histograms);

}  // namespace kelvo::app
