/*
 * Turns recorded OSD dumps into a model that grows over time. LiveModel::build copies the
 * histogram and perf dumps, marks each value that should grow as a slot with its recorded value,
 * and compiles both styles into templates with Pieces at the slots. A LiveOsd shares one immutable
 * model and keeps its own slot values and random state; advance moves counters, latency sums and
 * histogram cells forward, and the render methods fill the templates with the current values.
 */
#include "live.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

namespace kelvo::sim {

namespace {

using Form = LiveModel::Form;

std::optional<int64_t> asInteger(const Node& n) {
  if (n.kind != Node::Kind::Number) return std::nullopt;
  int64_t v = 0;
  const char* end = n.text.data() + n.text.size();
  auto [p, ec] = std::from_chars(n.text.data(), end, v);
  // The whole text must be an integer: "1.5" and "1e3" stop early, and values beyond int64 give an
  // error.
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// Ceph writes times as whole seconds, a point and exactly nine digits.
std::optional<int64_t> asNanos(const Node& n) {
  if (n.kind != Node::Kind::Number) return std::nullopt;
  const std::string& t = n.text;
  size_t dot = t.find('.');
  // For example "12.000000500": the point is at 2 and nine digits follow; 631 then gives
  // 12000000500.
  if (dot == std::string::npos || dot == 0 || t.size() - dot - 1 != 9) return std::nullopt;
  int64_t seconds = 0, fraction = 0;
  auto [p1, e1] = std::from_chars(t.data(), t.data() + dot, seconds);
  auto [p2, e2] = std::from_chars(t.data() + dot + 1, t.data() + t.size(), fraction);
  if (e1 != std::errc() || p1 != t.data() + dot || e2 != std::errc() || p2 != t.data() + t.size() ||
      seconds < 0 || seconds > 9'000'000'000) {
    return std::nullopt;
  }
  return seconds * 1'000'000'000 + fraction;
}

uint32_t addSlot(LiveModel::Document& doc, Node& node, Form form, int64_t value, uint32_t sum = 0,
                 uint32_t count = 0) {
  auto index = static_cast<uint32_t>(doc.slots.size());
  // Marking the node makes the compile step record a Piece for it; the same index addresses slots
  // and initial values.
  node.slot = static_cast<int32_t>(index);
  doc.slots.push_back(LiveModel::Slot{form, sum, count});
  doc.initial.push_back(value);
  return index;
}

void compile(const Node& tree, LiveModel::Document& doc) {
  // Both styles are compiled after all slots are set, because writeJson records the Piece offsets
  // only once.
  writeJson(tree, Style::Compact, doc.compact.text, &doc.compact.pieces);
  writeJson(tree, Style::Pretty, doc.pretty.text, &doc.pretty.pieces);
}

// The type bits of a counter in "perf schema", or -1 when the schema does not list it.
int64_t schemaType(const Node* section, std::string_view key) {
  // A missing section, entry, type field or a non-integer type all give -1, meaning no schema
  // limit.
  if (section == nullptr) return -1;
  const Node* entry = section->find(key);
  const Node* type = entry ? entry->find("type") : nullptr;
  auto v = type ? asInteger(*type) : std::nullopt;
  return v.value_or(-1);
}

constexpr int64_t typeTime = 1;
constexpr int64_t typeCounter = 8;

void appendInteger(std::string& out, int64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

// Always nine fraction digits, so 3000000 ns becomes "0.003000000", matching what asNanos reads.
void appendSeconds(std::string& out, int64_t nanos) {
  if (nanos < 0) {
    out += '-';
    nanos = -nanos;
  }
  appendInteger(out, nanos / 1'000'000'000);
  char frac[9];
  int64_t f = nanos % 1'000'000'000;
  for (int i = 8; i >= 0; --i) {
    frac[i] = static_cast<char>('0' + f % 10);
    f /= 10;
  }
  out += '.';
  out.append(frac, sizeof frac);
}

// Beyond this the counters would leave the range of a 64-bit integer; at activity 1 it is
// about nineteen years away.
constexpr double maxDone = 1e6;

// The recorded value scaled by 1 + done, truncated: base 1000 with done 0.25 gives 1250.
int64_t grown(int64_t base, double done) {
  return base + static_cast<int64_t>(static_cast<double>(base) * done);
}

}  // namespace

Result<std::shared_ptr<const LiveModel>> LiveModel::build(const Node& histogramDump,
                                                          const Node& perfDump,
                                                          const Node* perfSchema) {
  if (histogramDump.kind != Node::Kind::Object || perfDump.kind != Node::Kind::Object) {
    return fail("the recorded dumps must be JSON objects");
  }
  auto model = std::make_shared<LiveModel>();

  // Slots are set on copies, so the caller's dumps stay as recorded.
  Node hist = histogramDump;
  for (Node& section : hist.items) {
    if (section.kind != Node::Kind::Object) continue;
    for (Node& h : section.items) {
      Node* values = h.find("values");
      if (values == nullptr || values->kind != Node::Kind::Array) continue;
      Histogram out;
      // rowCount counts every row, including ones that are not arrays, so the recorded row indices
      // line up with rowFactor_.
      out.rowCount = static_cast<uint32_t>(values->items.size());
      for (uint32_t r = 0; r < out.rowCount; ++r) {
        if (values->items[r].kind != Node::Kind::Array) continue;
        for (Node& cell : values->items[r].items) {
          auto v = asInteger(cell);
          // Only positive integer cells become slots; zero and non-integer cells stay as fixed
          // text.
          if (!v || *v <= 0) continue;
          out.slots.push_back(addSlot(model->histogramDump, cell, Form::Integer, *v));
          out.rows.push_back(r);
          out.weights.push_back(*v);
          out.total += *v;
        }
      }
      // A histogram with no positive cell gets no entry, so advance never draws for it.
      if (!out.slots.empty()) model->histograms.push_back(std::move(out));
    }
  }
  compile(hist, model->histogramDump);

  Node perf = perfDump;
  Document& doc = model->perfDump;
  for (size_t s = 0; s < perf.items.size(); ++s) {
    Node& section = perf.items[s];
    if (section.kind != Node::Kind::Object) continue;
    const Node* schema = perfSchema ? perfSchema->find(perf.keys[s]) : nullptr;
    for (size_t k = 0; k < section.items.size(); ++k) {
      Node& value = section.items[k];
      int64_t type = schemaType(schema, section.keys[k]);
      if (value.kind == Node::Kind::Number) {
        // A positive integer counts as a counter when the schema marks it so or does not list it;
        // otherwise a positive time in nanoseconds is tried.
        if (auto v = asInteger(value); v && *v > 0 && (type < 0 || (type & typeCounter))) {
          model->counters.push_back({addSlot(doc, value, Form::Integer, *v), *v});
        } else if (auto ns = asNanos(value); ns && *ns > 0 && (type < 0 || (type & typeTime))) {
          // Cumulative running times: they only grow, like counters.
          model->counters.push_back({addSlot(doc, value, Form::Seconds, *ns), *ns});
        }
        // Numbers that fit neither stay as fixed text.
        continue;
      }
      Node* avgcount = value.find("avgcount");
      Node* sum = value.find("sum");
      auto count = avgcount ? asInteger(*avgcount) : std::nullopt;
      // Only objects with a "sum" and a positive integer "avgcount" are modelled.
      if (sum == nullptr || !count || *count <= 0) continue;
      Node* avgtime = value.find("avgtime");
      auto sumNanos = asNanos(*sum);
      // With a time sum and avgtime, count, sum and average become linked slots; the average is
      // recomputed from the other two when rendered, so its initial 0 is never shown.
      if (avgtime != nullptr && sumNanos && asNanos(*avgtime)) {
        uint32_t c = addSlot(doc, *avgcount, Form::Integer, *count);
        uint32_t t = addSlot(doc, *sum, Form::Seconds, *sumNanos);
        addSlot(doc, *avgtime, Form::Average, 0, t, c);
        // The mean time per event: 3 s over 1000 events gives 3000000 ns.
        model->latencies.push_back(
            {c, t, *count, static_cast<double>(*sumNanos) / static_cast<double>(*count)});
      } else if (auto total = asInteger(*sum); total && *total >= 0) {
        model->counters.push_back({addSlot(doc, *avgcount, Form::Integer, *count), *count});
        model->counters.push_back({addSlot(doc, *sum, Form::Integer, *total), *total});
      }
    }
  }
  compile(perf, doc);
  return std::shared_ptr<const LiveModel>(std::move(model));
}

std::string renderTemplate(const LiveModel::Template& t, const std::vector<LiveModel::Slot>& slots,
                           const std::vector<int64_t>& values) {
  std::string out;
  // Twelve characters per piece is only a guess for reserve; the string grows as needed.
  out.reserve(t.text.size() + t.pieces.size() * 12);
  size_t at = 0;
  for (const Piece& piece : t.pieces) {
    out.append(t.text, at, piece.textEnd - at);
    at = piece.textEnd;
    const LiveModel::Slot& slot = slots[static_cast<size_t>(piece.slot)];
    int64_t v = values[static_cast<size_t>(piece.slot)];
    switch (slot.form) {
      case Form::Integer:
        appendInteger(out, v);
        break;
      case Form::Seconds:
        appendSeconds(out, v);
        break;
      case Form::Average: {
        int64_t count = values[slot.count];
        // For example sum 3000000000 and count 1000 render as "0.003000000"; a zero count renders
        // as zero seconds.
        appendSeconds(out, count > 0 ? values[slot.sum] / count : 0);
        break;
      }
    }
  }
  // The text after the last piece, or the whole text when there are none.
  out.append(t.text, at);
  return out;
}

LiveOsd::LiveOsd(std::shared_ptr<const LiveModel> model, uint64_t seed)
    : model_(std::move(model)),
      rng_(seed),
      hist_(model_->histogramDump.initial),
      perf_(model_->perfDump.initial),
      histAdded_(model_->histograms.size(), 0),
      latencyFactor_(model_->latencies.size(), 1.0) {
  // One factor per row of each histogram, starting at 1 so the first draws follow the recorded
  // shape.
  for (const auto& h : model_->histograms) rowFactor_.emplace_back(h.rowCount, 1.0);
}

void LiveOsd::advance(double seconds) {
  // Zero, negative and NaN intervals change nothing, since NaN also fails the comparison.
  if (!(seconds > 0)) return;
  std::normal_distribution<double> normal;
  // Random walks in log space: their spread grows with the square root of the time passed.
  const double root = std::sqrt(seconds);
  auto wander = [&](double& factor, double spread, double lo, double hi) {
    // The factor is multiplied by exp(spread * sqrt(t) * N(0,1)) and clamped, so it wanders
    // without leaving its range.
    factor = std::clamp(factor * std::exp(spread * root * normal(rng_)), lo, hi);
  };

  wander(activity_, 0.05, 0.3, 3.0);
  // At activity 1, one secondsPerRecording adds 1 to done_, which doubles each counter's recorded
  // value.
  done_ = std::min(maxDone, done_ + seconds / LiveModel::secondsPerRecording * activity_);

  // Counters are set from their base rather than incremented, so they depend only on done_ and
  // never fall back.
  for (const auto& c : model_->counters) perf_[c.slot] = grown(c.base, done_);

  for (size_t i = 0; i < model_->latencies.size(); ++i) {
    const auto& l = model_->latencies[i];
    int64_t count = grown(l.baseCount, done_);
    int64_t events = count - perf_[l.count];
    // Without new events the sum and the latency factor stay as they are.
    if (events <= 0) continue;
    wander(latencyFactor_[i], 0.1, 0.5, 2.0);
    // Each new event adds the recorded mean scaled by this latency's factor.
    perf_[l.sum] += std::llround(static_cast<double>(events) * l.meanNanos * latencyFactor_[i]);
    perf_[l.count] = count;
  }

  for (size_t i = 0; i < model_->histograms.size(); ++i) {
    const auto& h = model_->histograms[i];
    auto& rows = rowFactor_[i];
    // Row factors wander on each call, even when no events are drawn.
    for (double& f : rows) wander(f, 0.15, 0.2, 5.0);
    // histAdded_ holds how many events have been handed out so far, so each call draws only the
    // difference.
    int64_t target = static_cast<int64_t>(static_cast<double>(h.total) * done_);
    int64_t events = target - histAdded_[i];
    if (events <= 0) continue;
    histAdded_[i] = target;
    // A multinomial draw as a chain of binomials: each cell takes its share of what is left.
    double left = 0;
    for (size_t j = 0; j < h.slots.size(); ++j) {
      left += static_cast<double>(h.weights[j]) * rows[h.rows[j]];
    }
    for (size_t j = 0; j < h.slots.size() && events > 0; ++j) {
      double w = static_cast<double>(h.weights[j]) * rows[h.rows[j]];
      // p is this cell's share of the weight left; the last cell takes p = 1, so all remaining
      // events are placed. With weights 3 and 1 and 8 events, the first cell draws from Bin(8,
      // 0.75) and the second takes the rest.
      double p = (j + 1 == h.slots.size() || left <= w) ? 1.0 : w / left;
      int64_t k = std::binomial_distribution<int64_t>(events, p)(rng_);
      hist_[h.slots[j]] += k;
      events -= k;
      left -= w;
    }
  }
}

std::string LiveOsd::renderHistogramDump(Style style) const {
  const auto& d = model_->histogramDump;
  // The template of the chosen style, filled with this OSD's histogram values.
  return renderTemplate(style == Style::Pretty ? d.pretty : d.compact, d.slots, hist_);
}

std::string LiveOsd::renderPerfDump(Style style) const {
  const auto& d = model_->perfDump;
  // Same as above for the perf dump, with its own slot values.
  return renderTemplate(style == Style::Pretty ? d.pretty : d.compact, d.slots, perf_);
}

}  // namespace kelvo::sim
