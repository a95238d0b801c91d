/*
 * Runs diagnostic reports on SIGUSR1 and SIGUSR2, one at a time. A SignalListener shares one State
 * with every handler in flight. The signal wait loop and deliver() both end in State::arrive on
 * the strand, which asks the ReportQueue whether to start a report now; each finished report asks
 * finish() for the one that waited. start() subscribes the signals, and the destructor only posts
 * a cancel, so queued handlers keep State alive through their shared pointers. Report texts come
 * from pure functions and go to the log one line each.
 */
#include "app/signals.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "adminsock/discovery.h"
#include "adminsock/exchange.h"
#include "common/duration.h"
#include "common/log.h"

namespace kelvo::app {

namespace asio = boost::asio;

// Trace from idle: USR1 is returned and starts, and USR2 waits. A third signal is dropped, making
// dropped_ 1. finish() then returns USR2 with busy_ still true, and the next finish() returns
// nothing and clears busy_.
std::optional<int> ReportQueue::arrive(int signal) {
  if (!busy_) {
    busy_ = true;
    return signal;
  }
  if (!waiting_) {
    waiting_ = signal;
  } else {
    ++dropped_;
  }
  return std::nullopt;
}

std::optional<int> ReportQueue::finish() {
  std::optional<int> next = std::exchange(waiting_, std::nullopt);
  // `busy_` stays true exactly when a waiting signal is handed back, because the caller starts its
  // report at once.
  busy_ = next.has_value();
  return next;
}

std::vector<std::string> osdListLines(std::string_view sockDir,
                                      const Result<std::vector<adminsock::OsdSocket>>& found) {
  if (!found) return {"discoverOSDs: " + found.error().message()};
  std::vector<std::string> lines;
  lines.reserve(found->size() + 1);
  lines.push_back("Discovered " + std::to_string(found->size()) + " OSD(s) under " +
                  std::string(sockDir) + ":");
  for (const adminsock::OsdSocket& s : *found) lines.push_back("  osd." + s.ID + " -> " + s.Path);
  return lines;
}

std::vector<std::string> histogramSummaryLines(const adminsock::HistogramSet& histograms) {
  std::vector<std::pair<std::string_view, const adminsock::Histogram*>> byName;
  byName.reserve(histograms.size());
  // The pairs point into `histograms`, which must outlive `byName`.
  for (const auto& [name, h] : histograms) byName.emplace_back(name, &h);
  // Byte-wise, whatever order the set keeps.
  std::ranges::sort(byName, {}, &decltype(byName)::value_type::first);

  std::vector<std::string> lines;
  lines.reserve(byName.size());
  for (const auto& [name, h] : byName) {
    size_t rows = h->Values.size();
    // Columns come from the first row only: three rows of four values print "3x4", and no rows
    // print "0x0".
    size_t cols = rows == 0 ? 0 : h->Values.front().size();
    lines.push_back("  - " + std::string(name) + " (" + std::to_string(h->Axes.size()) + " axes, " +
                    std::to_string(rows) + "x" + std::to_string(cols) + " values)");
  }
  return lines;
}

asio::awaitable<void> dumpOSDList(std::string sockDir) {
  for (const std::string& line : osdListLines(sockDir, adminsock::discoverOSDs(sockDir))) {
    log::line(line);
  }
  co_return;
}

asio::awaitable<void> dumpOneOSD(std::string sockDir, std::chrono::nanoseconds timeout) {
  auto found = adminsock::discoverOSDs(sockDir);
  // A discovery error and an empty directory give the same line.
  if (!found || found->empty()) {
    log::line("no OSDs to probe");
    co_return;
  }
  const adminsock::OsdSocket first = found->front();
  log::line("Probing osd." + first.ID + " ...");

  // Only the dump is timed, and a failed dump prints its error without the time.
  const auto start = std::chrono::steady_clock::now();
  auto dump = co_await adminsock::dumpOSD(first.Path, timeout);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!dump) {
    log::line("  failed: " + dump.error().message());
    co_return;
  }
  const int64_t elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  log::line("  scraped in " + formatDuration(elapsedNs) + ", " + std::to_string(dump->size()) +
            " histograms returned");
  for (const std::string& line : histogramSummaryLines(*dump)) log::line(line);
}

// Shared with the handlers in flight, so that none outlives what it uses. Touched only on
// `strand`, except for the constructor and start().
struct SignalListener::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor ex, std::string dir, std::chrono::nanoseconds timeout)
      : strand(asio::make_strand(std::move(ex))), sockDir(std::move(dir)), timeout(timeout) {}

  asio::any_io_executor strand;
  const std::string sockDir;
  const std::chrono::nanoseconds timeout;
  ReportQueue queue;
  int64_t started = 0;
  std::optional<asio::signal_set> signals;

  // Static and given copies, so the coroutine frame refers to nothing inside State.
  static asio::awaitable<void> report(int signal, std::string sockDir,
                                      std::chrono::nanoseconds timeout) {
    switch (signal) {
      case SIGUSR1:
        co_await dumpOSDList(std::move(sockDir));
        break;
      case SIGUSR2:
        co_await dumpOneOSD(std::move(sockDir), timeout);
        break;
      // A signal handed in through deliver() that is neither of these still counts as started. It
      // holds the queue until its empty report ends.
      default:
        break;  // not subscribed; nothing to report
    }
  }

  void arrive(int signal) {
    if (auto now = queue.arrive(signal)) run(*now);
  }

  void run(int signal) {
    ++started;
    // The completion handler runs on the strand, so finish() never races arrive(). Its shared
    // pointer keeps State alive until the report has ended, even after the listener is gone.
    asio::co_spawn(strand, report(signal, sockDir, timeout),
                   asio::bind_executor(strand, [self = shared_from_this()](std::exception_ptr) {
                     // A report that threw has ended all the same; the listener goes on.
                     if (auto next = self->queue.finish()) self->run(*next);
                   }));
  }

  // Takes every signal as it comes, so that the queue, not the signal set's own counting,
  // decides what waits and what is dropped.
  void wait() {
    signals->async_wait(asio::bind_executor(
        strand, [self = shared_from_this()](const boost::system::error_code& ec, int signal) {
          // Cancellation comes only from the destructor and ends the loop without rearming; any
          // other error rearms below.
          if (ec == asio::error::operation_aborted) return;
          if (!ec) self->arrive(signal);
          self->wait();
        }));
  }
};

SignalListener::SignalListener(asio::any_io_executor ex, std::string sockDir,
                               std::chrono::nanoseconds timeout)
    : state_(std::make_shared<State>(std::move(ex), std::move(sockDir), timeout)) {}

SignalListener::~SignalListener() {
  // Posted because `signals` is touched only on the strand. The copied pointer keeps State alive
  // until the cancel has run.
  asio::post(state_->strand, [s = state_] {
    if (s->signals) s->signals->cancel();
  });
}

void SignalListener::start() {
  // Subscribed at once, before this returns: a signal from now on is queued, never fatal.
  state_->signals.emplace(state_->strand, SIGUSR1, SIGUSR2);
  state_->wait();
}

void SignalListener::deliver(int signal) {
  // Posted, so arrive() runs on the strand whichever thread calls this.
  asio::post(state_->strand, [s = state_, signal] { s->arrive(signal); });
}

int64_t SignalListener::reportsStarted() const {
  return state_->started;
}
int64_t SignalListener::signalsDropped() const {
  return state_->queue.dropped();
}
bool SignalListener::busy() const {
  return state_->queue.busy();
}

}  // namespace kelvo::app
