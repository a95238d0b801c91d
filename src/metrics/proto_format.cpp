/*
 * Converts a family into an io.prometheus.client MetricFamily message and writes it either as
 * binary preceded by a varint length or in the protocol-buffer text format. toProto copies name,
 * help, type and each sample's labels, and fills one value kind per sample chosen by the family's
 * type, not the sample's; each append function builds a fresh message per call and appends to the
 * caller's string.
 */
#include "metrics/proto_format.h"

#include <google/protobuf/text_format.h>

#include "metrics.pb.h"

namespace kelvo::metrics {
namespace {

namespace pb = io::prometheus::client;

// Untyped and any value outside the enum map to UNTYPED.
pb::MetricType toProto(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return pb::COUNTER;
    case MetricType::Gauge:
      return pb::GAUGE;
    case MetricType::Summary:
      return pb::SUMMARY;
    case MetricType::Histogram:
      return pb::HISTOGRAM;
    case MetricType::Untyped:
      break;
  }
  return pb::UNTYPED;
}

pb::MetricFamily toProto(const MetricFamily& f) {
  pb::MetricFamily out;
  out.set_name(f.name);
  out.set_help(f.help);
  out.set_type(toProto(f.type));
  for (const auto& m : f.metrics) {
    pb::Metric* pm = out.add_metric();
    for (const auto& l : m.labels) {
      pb::LabelPair* lp = pm->add_label();
      lp->set_name(l.name);
      lp->set_value(l.value);
    }
    // Fields of other types are not written: a counter sample's quantiles or buckets are dropped.
    switch (f.type) {
      case MetricType::Counter:
        pm->mutable_counter()->set_value(m.value);
        break;
      case MetricType::Gauge:
        pm->mutable_gauge()->set_value(m.value);
        break;
      case MetricType::Untyped:
        pm->mutable_untyped()->set_value(m.value);
        break;
      case MetricType::Summary: {
        pb::Summary* s = pm->mutable_summary();
        s->set_sample_count(m.sampleCount);
        s->set_sample_sum(m.sampleSum);
        for (const auto& q : m.quantiles) {
          pb::Quantile* pq = s->add_quantile();
          pq->set_quantile(q.quantile);
          pq->set_value(q.value);
        }
        break;
      }
      case MetricType::Histogram: {
        // Buckets as they are: the scraper adds the +Inf bucket from the sample count.
        pb::Histogram* h = pm->mutable_histogram();
        h->set_sample_count(m.sampleCount);
        h->set_sample_sum(m.sampleSum);
        for (const auto& b : m.buckets) {
          pb::Bucket* pbk = h->add_bucket();
          pbk->set_cumulative_count(b.cumulativeCount);
          pbk->set_upper_bound(b.upperBound);
        }
        break;
      }
    }
  }
  return out;
}

// Seven bits per byte, lowest first, high bit set on all but the last: 300 becomes 0xAC 0x02.
void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

}  // namespace

void appendProtoDelimited(std::string& out, const MetricFamily& f) {
  pb::MetricFamily msg = toProto(f);
  // The prefix must be the exact serialized size so a reader can split consecutive families in one
  // stream.
  appendVarint(out, msg.ByteSizeLong());
  msg.AppendToString(&out);
}

void appendProtoText(std::string& out, const MetricFamily& f, bool compact) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(compact);
  // Keeps valid UTF-8 in strings as is instead of escaping each non-ASCII byte.
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  printer.PrintToString(toProto(f), &text);
  // Single-line mode leaves a blank after the last field.
  if (compact && !text.empty() && text.back() == ' ') text.pop_back();
  out += text;
  out += '\n';
}

}  // namespace kelvo::metrics
