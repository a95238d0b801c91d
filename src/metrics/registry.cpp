/*
 * Keeps registered collectors with family names unique across the registry, and turns one gather
 * into checked, sorted families. A gather runs each collector on its own strand over the caller's
 * executor, all sending samples or errors into one mutex-guarded MetricSink; buildFamilies then
 * files samples by name and turns inconsistent help or type, suffix collisions, bad labels and
 * duplicates into errors. Requests arriving while a gather runs join it through Shared and wait on
 * their own Waiter channel, and the last to leave cancels an unfinished gather. A request whose
 * deadline passes first gets families built from a snapshot.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/spawn.h"
#include "common/task_group.h"
#include "common/text.h"
#include "metrics/body_reader.h"

namespace kelvo::metrics {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// `collected metric "name" {a="1", b="2"}`, the subject of most check messages.
std::string subject(std::string_view name, const Metric& m) {
  std::string s = "collected metric " + quote(name) + " {";
  for (size_t i = 0; i < m.labels.size(); ++i) {
    if (i > 0) s += ", ";
    s += m.labels[i].name;
    s += '=';
    s += quote(m.labels[i].value);
  }
  s += '}';
  return s;
}

// Why a new family of this name and type may not be filed next to those already filed, if so.
std::optional<std::string> suffixCollision(const std::string& name, MetricType type,
                                           const std::unordered_map<std::string, size_t>& byName,
                                           const std::vector<MetricFamily>& families) {
  // A new name ending in _count or _sum collides with a filed summary of the base name, and one
  // ending in any of the three with a filed histogram: "req_bucket" after summary "req" passes,
  // "req_count" does not.
  for (std::string_view suffix : {"_count", "_sum", "_bucket"}) {
    if (!name.ends_with(suffix)) continue;
    auto it = byName.find(name.substr(0, name.size() - suffix.size()));
    if (it == byName.end()) continue;
    MetricType other = families[it->second].type;
    if ((other == MetricType::Summary && suffix != "_bucket") || other == MetricType::Histogram) {
      return "collected metric named " + quote(name) + " collides with previously collected " +
             std::string(typeName(other)) + " named " + quote(it->first);
    }
  }
  if (type != MetricType::Summary && type != MetricType::Histogram) return std::nullopt;
  // The reverse case: a new summary may not take a base name whose _count or _sum is filed, and a
  // histogram also not one whose _bucket is.
  for (std::string_view suffix : {"_count", "_sum", "_bucket"}) {
    if (suffix == "_bucket" && type != MetricType::Histogram) continue;
    std::string derived = name + std::string(suffix);
    if (byName.contains(derived)) {
      return "collected " + std::string(typeName(type)) + " named " + quote(name) +
             " collides with previously collected metric named " + quote(derived);
    }
  }
  return std::nullopt;
}

// The checks of one sample's labels; sorts them by name first.
std::optional<std::string> checkLabels(const std::string& name, MetricType type, Metric& m) {
  // Sorting changes the caller's sample in place; the stable sort makes equal names neighbours, so
  // comparing neighbours finds every duplicate: b, a, b becomes a, b, b and fails at the third.
  if (!std::ranges::is_sorted(m.labels, {}, &LabelPair::name)) {
    std::ranges::stable_sort(m.labels, {}, &LabelPair::name);
  }
  for (size_t i = 0; i < m.labels.size(); ++i) {
    const auto& l = m.labels[i];
    if (i > 0 && m.labels[i - 1].name == l.name) {
      return subject(name, m) + " has two or more labels with the same name: " + l.name;
    }
    if (!isUsableLabelName(l.name)) {
      return subject(name, m) + " has a label with an invalid name: " + quote(l.name);
    }
    if (type == MetricType::Summary && l.name == "quantile") {
      return subject(name, m) + " must not have an explicit \"quantile\" label";
    }
    if (!isValidUtf8(l.value)) {
      return subject(name, m) + " has a label named " + quote(l.name) +
             " whose value is not valid UTF-8";
    }
  }
  return std::nullopt;
}

// Name and label pairs in one string. Label names are ASCII and checked values valid UTF-8, so
// the byte 0xFF never occurs inside a part.
std::string identity(const std::string& name, const Metric& m) {
  // Used as the duplicate key after checkLabels has sorted the labels, so label order cannot make
  // two equal samples look different.
  std::string key = name;
  for (const auto& l : m.labels) {
    key += '\xFF';
    key += l.name;
    key += '\xFF';
    key += l.value;
  }
  return key;
}

bool sampleLess(const Metric& a, const Metric& b) {
  // Orders by label count, then by values position by position; names are not compared. {a="1"}
  // sorts before {a="1",b="2"}, and "10" before "9".
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (size_t i = 0; i < a.labels.size(); ++i) {
    // std::string compares as unsigned bytes.
    int c = a.labels[i].value.compare(b.labels[i].value);
    if (c != 0) return c < 0;
  }
  return false;
}

asio::any_io_executor withoutStrand(asio::any_io_executor ex) {
  // A caller on a strand would otherwise serialise every collector behind its own strand.
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  // Only these two strand types are unwrapped; any other executor is returned unchanged.
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

asio::awaitable<void> collectOnOwnStrand(std::shared_ptr<Collector> c, MetricSink& sink) {
  // co_spawn enters the new strand inline on the spawning thread; posting first hands the
  // collector to whichever thread is free, so that one busy collector never holds up the
  // start of the others.
  co_await asio::post(asio::use_awaitable);
  co_await c->collect(sink);
}

asio::awaitable<void> collectOne(asio::any_io_executor strand, std::shared_ptr<Collector> c,
                                 MetricSink& sink) {
  // Whatever the wait throws becomes one error sample, so collectOne itself does not throw and the
  // other collectors go on.
  try {
    co_await spawnAndWait(strand, collectOnOwnStrand(std::move(c), sink), asio::use_awaitable);
  } catch (const std::exception& e) {
    sink.sendError(Error(std::string("collector failed: ") + e.what()));
  } catch (...) {
    sink.sendError(Error("collector failed"));
  }
}

// Runs on `home`, a strand, as the task group requires.
asio::awaitable<void> collectAll(asio::any_io_executor home, asio::any_io_executor base,
                                 const std::vector<std::shared_ptr<Collector>>& collectors,
                                 MetricSink& sink) {
  TaskGroup group(home, TaskGroup::unlimited);
  for (const auto& c : collectors) {
    // A fresh strand per collector lets collectors run in parallel on base; once spawn yields
    // false no more are started, and the wait still covers those already started.
    if (!co_await group.spawn(collectOne(asio::make_strand(base), c, sink), "collector")) break;
  }
  co_await group.wait();
}

}  // namespace

void MetricSink::send(Metric m) {
  std::lock_guard lock(mu_);
  samples_.emplace_back(std::move(m));
}

void MetricSink::sendError(Error e) {
  std::lock_guard lock(mu_);
  samples_.emplace_back(tl::unexpected<Error>(std::move(e)));
}

MetricSink& MetricSink::openPart(StandIn standIn) {
  std::lock_guard lock(mu_);
  // The sink lives behind a unique_ptr, so the returned reference does not move when parts_ grows;
  // it stays valid until take clears parts_.
  parts_.push_back(Part{std::make_unique<MetricSink>(), std::move(standIn), false});
  return *parts_.back().sink;
}

void MetricSink::endPart(MetricSink& part) {
  std::lock_guard lock(mu_);
  for (auto& p : parts_) {
    if (p.sink.get() == &part) p.ended = true;
  }
}

std::vector<Result<Metric>> MetricSink::take() {
  std::lock_guard lock(mu_);
  // Own samples come first, then each opened sink's in opening order, recursively; the parent lock
  // is held while a child's is taken, the same order as in snapshot.
  std::vector<Result<Metric>> out = std::exchange(samples_, {});
  for (auto& p : parts_) {
    auto more = p.sink->take();
    std::move(more.begin(), more.end(), std::back_inserter(out));
  }
  parts_.clear();
  return out;
}

std::vector<Result<Metric>> MetricSink::snapshot(Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  // Copies without draining, so take can still collect everything later.
  std::vector<Result<Metric>> out = samples_;
  for (auto& p : parts_) {
    if (p.ended) {
      std::lock_guard partLock(p.sink->mu_);
      out.insert(out.end(), p.sink->samples_.begin(), p.sink->samples_.end());
    } else {
      // For a sink not yet ended, the callback given to openPart fills a temporary sink for this
      // deadline and its samples are used instead.
      MetricSink standIn;
      p.standIn(standIn, deadline);
      auto more = standIn.take();
      std::move(more.begin(), more.end(), std::back_inserter(out));
    }
  }
  return out;
}

GatherResult buildFamilies(std::vector<Result<Metric>> samples) {
  GatherResult r;
  r.bodies = makeSharedBodies();
  std::unordered_map<std::string, size_t> byName;
  std::unordered_set<std::string> seen;
  // Each rejected sample adds one error and is skipped; the rest are still filed, so a result can
  // hold both families and errors.
  for (auto& s : samples) {
    if (!s) {
      r.errors.push_back(std::move(s.error()));
      continue;
    }
    Metric& m = *s;
    if (m.desc == nullptr) {
      r.errors.emplace_back("collected a sample without a descriptor");
      continue;
    }
    if (m.desc->error()) {
      r.errors.push_back(*m.desc->error());
      continue;
    }
    const std::string& name = m.desc->name();
    auto it = byName.find(name);
    // The first sample of a name that passes the suffix check fixes its family's help and type;
    // later samples must match both.
    if (it != byName.end()) {
      const MetricFamily& f = r.families[it->second];
      if (f.help != m.desc->help()) {
        r.errors.emplace_back(subject(name, m) + " has help " + quote(m.desc->help()) +
                              " but should have " + quote(f.help));
        continue;
      }
      if (f.type != m.type) {
        r.errors.emplace_back(subject(name, m) + " should be a " + std::string(typeName(f.type)));
        continue;
      }
    } else {
      if (auto why = suffixCollision(name, m.type, byName, r.families)) {
        r.errors.emplace_back(std::move(*why));
        continue;
      }
      it = byName.emplace(name, r.families.size()).first;
      r.families.push_back(MetricFamily{name, m.desc->help(), m.type, {}});
    }
    if (auto why = checkLabels(name, m.type, m)) {
      r.errors.emplace_back(std::move(*why));
      continue;
    }
    if (!seen.insert(identity(name, m)).second) {
      r.errors.emplace_back(subject(name, m) +
                            " was collected before with the same name and label values");
      continue;
    }
    r.families[it->second].metrics.push_back(std::move(m));
  }
  // A family filed for a sample that then failed its label or duplicate check can stay empty and
  // is removed; families then sort by name and samples stably by sampleLess.
  std::erase_if(r.families, [](const MetricFamily& f) { return f.metrics.empty(); });
  std::ranges::sort(r.families, {}, &MetricFamily::name);
  for (auto& f : r.families) std::ranges::stable_sort(f.metrics, sampleLess);
  return r;
}

std::string gatherErrorText(const std::vector<Error>& errors) {
  // One error gives its message alone; two give "2 error(s) occurred:" followed by one "\n* " line
  // per message.
  if (errors.size() == 1) return errors.front().message();
  std::string text = std::to_string(errors.size()) + " error(s) occurred:";
  for (const auto& e : errors) {
    text += "\n* ";
    text += e.message();
  }
  return text;
}

Result<void> Registry::registerCollector(std::shared_ptr<Collector> c) {
  if (!c) return fail("cannot register a null collector");
  std::vector<const Desc*> descs;
  c->describe(descs);
  for (const Desc* d : descs) {
    if (d == nullptr) return fail("collector described a null descriptor");
    if (d->error()) return fail(*d->error());
  }
  std::unique_lock lock(mu_);
  std::unordered_set<std::string_view> mine;
  // A name clashes with one already registered or with an earlier descriptor of the same
  // collector; nothing is recorded until every name passes, so a failure leaves the registry
  // unchanged.
  for (const Desc* d : descs) {
    bool known = std::ranges::find(names_, d->name()) != names_.end();
    if (known || !mine.insert(d->name()).second) {
      return fail("a family named " + quote(d->name()) + " is already registered");
    }
  }
  for (const Desc* d : descs) names_.push_back(d->name());
  collectors_.push_back(std::move(c));
  return {};
}

// One running gather and the requests waiting for it. `mu` guards all but `sink` (which has
// its own lock) and `cancel` (used on `home` only).
struct Registry::Shared {
  explicit Shared(asio::any_io_executor h) : home(std::move(h)) {}
  asio::any_io_executor home;  // the strand the gather runs on
  asio::cancellation_signal cancel;
  MetricSink sink;

  std::mutex mu;
  bool ended = false;      // the collectors have all returned, or the gather was cancelled
  bool cancelled = false;  // left by every request
  std::shared_ptr<const GatherResult> result;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

// One waiting request: a channel that the gather's end wakes.
struct Registry::Waiter {
  // Capacity 1 lets the gather's end try_send without blocking and keeps the wake until the
  // request receives it.
  explicit Waiter(const asio::any_io_executor& ex) : ready(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ready;
};

Registry::Registry() = default;
Registry::~Registry() = default;

std::shared_ptr<Registry::Shared> Registry::join(const std::shared_ptr<Waiter>& w,
                                                 const asio::any_io_executor& ex) {
  std::lock_guard lock(gatherMu_);
  // Lock order is gatherMu_ then the gather's mu, as in leave; a gather is joined only while it
  // has neither ended nor been cancelled.
  if (running_) {
    std::lock_guard gl(running_->mu);
    if (!running_->ended && !running_->cancelled) {
      running_->waiters.push_back(w);
      return running_;
    }
  }
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    // Copied under the shared lock, so collectors registered during this gather are not part of
    // it.
    std::shared_lock rl(mu_);
    collectors = collectors_;
  }
  auto base = withoutStrand(ex);
  auto g = std::make_shared<Shared>(asio::make_strand(base));
  g->waiters.push_back(w);
  running_ = g;
  auto run = [](std::shared_ptr<Shared> g, asio::any_io_executor base,
                std::vector<std::shared_ptr<Collector>> collectors) -> asio::awaitable<void> {
    co_await collectAll(g->home, base, collectors, g->sink);
    // result is set only when collectAll and buildFamilies return normally; a throw or
    // cancellation leaves it null.
    auto result = std::make_shared<const GatherResult>(buildFamilies(g->sink.take()));
    std::lock_guard gl(g->mu);
    g->result = std::move(result);
  };
  asio::co_spawn(g->home, run(g, base, std::move(collectors)),
                 asio::bind_cancellation_slot(g->cancel.slot(), [g](std::exception_ptr) {
                   // Runs however run ends, normally, by throwing or by cancellation: marks the
                   // gather ended and wakes every waiter still listed.
                   std::lock_guard gl(g->mu);
                   g->ended = true;
                   for (auto& waiter : g->waiters)
                     waiter->ready.try_send(boost::system::error_code());
                 }));
  return g;
}

void Registry::leave(const std::shared_ptr<Shared>& g, const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(gatherMu_);
  std::lock_guard gl(g->mu);
  std::erase(g->waiters, w);
  if (!g->waiters.empty()) return;
  g->result.reset();  // every request has its own reference
  // Clearing running_ makes the next request start a new gather instead of joining this one.
  if (running_ == g) running_.reset();
  if (!g->ended && !g->cancelled) {
    g->cancelled = true;
    // Emitted on home because the signal is used only there; cancelled already keeps join from
    // handing this gather out.
    asio::post(g->home, [g] { g->cancel.emit(asio::cancellation_type::terminal); });
  }
}

asio::awaitable<std::shared_ptr<const GatherResult>> Registry::gather(Clock::time_point deadline) {
  const auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  std::shared_ptr<Shared> g = join(waiter, ex);
  // Calls leave on every exit of gather, exceptions included; its members refer to g and waiter,
  // declared earlier, which therefore outlive it.
  struct Leave {
    Registry& r;
    const std::shared_ptr<Shared>& g;
    const std::shared_ptr<Waiter>& w;
    ~Leave() { r.leave(g, w); }
  } leave{*this, g, waiter};

  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  for (;;) {
    {
      std::lock_guard gl(g->mu);
      if (g->ended) {
        if (g->result) co_return g->result;
        break;  // the gather was torn down without a result
      }
    }
    if (Clock::now() >= deadline) {
      // The sink is snapshotted without draining it; leaving afterwards cancels the gather if no
      // other request waits. A 2 s deadline with a 5 s collector returns here at 2 s.
      co_return std::make_shared<const GatherResult>(buildFamilies(g->sink.snapshot(deadline)));
    }
    // A cancellation of this coroutine ends the wait; the next wait then throws.
    if (deadline == Clock::time_point::max()) {
      co_await waiter->ready.async_receive(asio::as_tuple(asio::use_awaitable));
    } else {
      // Whichever of channel and timer completes first cancels the other; as_tuple keeps both from
      // throwing, and the loop rechecks the state after waking.
      co_await (waiter->ready.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
  }
  // Reached when the gather ended with no result, as when run threw before storing one.
  GatherResult failed;
  failed.errors.emplace_back("gather ended without a result");
  co_return std::make_shared<const GatherResult>(std::move(failed));
}

}  // namespace kelvo::metrics
