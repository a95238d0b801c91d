/*
 * Helpers for the load tests: two readers turn an answer into Families, a map from family name to
 * its type and one value per label set, and refuse anything malformed; one reads the exposition
 * text format, the other length-delimited protobuf families. The text reader walks the body line
 * by line. A family opens on its first HELP, TYPE or sample line, and the previous family closes
 * at that moment. The histogram series gathered for a family are checked only when it closes, and
 * each is stored as its _count. osdProblems checks which daemons appear in which OSD families, and
 * the last helpers probe a process's memory, open descriptors and descriptor limit through /proc
 * and rlimit.
 */
#include "load/load_support.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "common/text.h"
#include "metrics.pb.h"
#include "support/varint.h"

namespace kelvo::test {
namespace {

using Labels = std::map<std::string, std::string>;
namespace pb = io::prometheus::client;

// Letters and underscore start a name; metric names may also use ':' anywhere, label names never.
bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9');
}
// "9up" fails here on its first character.
bool validMetricName(std::string_view s) {
  if (s.empty() || !(isNameStart(s[0]) || s[0] == ':')) return false;
  for (char c : s) {
    if (!isNameChar(c) && c != ':') return false;
  }
  return true;
}
bool validLabelName(std::string_view s) {
  if (s.empty() || !isNameStart(s[0])) return false;
  for (char c : s) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

// A sample value: a decimal or exponent form with an optional sign, or +Inf, -Inf, NaN.
std::optional<double> parseValue(std::string_view s) {
  if (s == "+Inf") return std::numeric_limits<double>::infinity();
  if (s == "-Inf") return -std::numeric_limits<double>::infinity();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  // The sign is removed by hand and the rest must start with a digit or '.', so from_chars never
  // sees a sign and spellings such as "inf" or "nan" are refused. "-1e-3" gives -0.001, while
  // "--1" fails, and so does "1e-3x", because from_chars must consume every byte.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// Histogram series of one family, filled sample by sample; checked when the family ends.
struct HistogramSeries {
  // Kept in arrival order; checkBuckets, not this list, enforces ascending bounds.
  std::vector<std::pair<double, double>> buckets;  // (upper bound, cumulative count)
  std::optional<double> count, sum;
};

// needInf is true for the text format and false for protobuf, whose buckets may end without +Inf.
// kGood's (512,1),(+Inf,3) with _count 3 passes. A _count of 4 fails the +Inf check, and a +Inf
// count of 0 fails the cumulative check first.
Result<void> checkBuckets(const std::string& family, const Labels& labels, const HistogramSeries& h,
                          bool needInf) {
  std::string where = family + " " + ::testing::PrintToString(labels) + ": ";
  // close dereferences h.count once this passes, so both fields must be present even though only
  // _count becomes the value.
  if (!h.count || !h.sum) return fail(where + "no _count or no _sum");
  for (size_t i = 1; i < h.buckets.size(); ++i) {
    if (!(h.buckets[i].first > h.buckets[i - 1].first)) {
      return fail(where + "bucket bounds do not ascend");
    }
    if (h.buckets[i].second < h.buckets[i - 1].second) {
      return fail(where + "bucket counts are not cumulative");
    }
  }
  bool hasInf = !h.buckets.empty() && std::isinf(h.buckets.back().first);
  if (needInf && !hasInf) return fail(where + "no +Inf bucket");
  if (hasInf && h.buckets.back().second != *h.count) {
    return fail(where + "the +Inf bucket differs from _count");
  }
  // Without +Inf, the last bucket must not exceed _count: buckets 2, 5 pass with count 5 and fail
  // with count 4.
  if (!h.buckets.empty() && h.buckets.back().second > *h.count) {
    return fail(where + "a bucket counts more than _count");
  }
  return {};
}

// The text format, line by line.
class TextReader {
 public:
  // An empty body yields an empty map, since no family is ever opened.
  Result<Families> read(std::string_view body) {
    if (!body.empty() && body.back() != '\n') return fail("the body does not end in a line feed");
    size_t lineNo = 0;
    while (!body.empty()) {
      // The body is known to end in '\n', so nl is never npos here.
      size_t nl = body.find('\n');
      std::string_view line = body.substr(0, nl);
      body.remove_prefix(nl + 1);
      ++lineNo;
      if (auto r = readLine(line); !r) {
        return fail("line " + std::to_string(lineNo) + ": " + r.error().message() + ": " +
                    std::string(line.substr(0, 200)));
      }
    }
    // Only entering another family closes the current one, so the last family is checked here.
    if (auto r = close(); !r) return fail(r.error());
    return std::move(out_);
  }

 private:
  Result<void> readLine(std::string_view line) {
    if (line.empty()) return {};
    if (line[0] == '#') return readComment(line);
    return readSample(line);
  }

  // HELP and TYPE lines open their family, so metadata before the first sample already counts for
  // the split and TYPE-after-samples checks.
  Result<void> readComment(std::string_view line) {
    bool help = line.starts_with("# HELP ");
    bool type = line.starts_with("# TYPE ");
    if (!help && !type) return {};  // a plain comment
    line.remove_prefix(7);
    size_t sp = line.find(' ');
    std::string name(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    if (!validMetricName(name)) return fail("bad family name");
    if (auto r = enter(name); !r) return r;
    if (help) {
      if (sawHelp_) return fail("second HELP");
      sawHelp_ = true;
      // In HELP text a backslash may only precede another backslash or 'n'; the index skips the
      // escaped character so a doubled backslash counts once.
      for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '\\' &&
            (i + 1 == rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != 'n'))) {
          return fail("bad escape in HELP");
        }
        if (rest[i] == '\\') ++i;
      }
      if (!isValidUtf8(rest)) return fail("HELP is not UTF-8");
      return {};
    }
    if (sawType_) return fail("second TYPE");
    // For "# TYPE up gauge" after the sample "up 1e-3 …", up is still current and its sample flag
    // is set, so it is refused here.
    if (sawSample_) return fail("TYPE after samples");
    static const std::set<std::string_view> types = {"counter", "gauge", "histogram", "summary",
                                                     "untyped"};
    // rest must be exactly one of these words, so "meter" or a trailing blank fails.
    if (!types.contains(rest)) return fail("unknown type");
    sawType_ = true;
    out_[current_].type = std::string(rest);
    return {};
  }

  // The name runs to the first '{' or blank; a timestamp, when present, must be a whole integer
  // and is checked but not kept.
  Result<void> readSample(std::string_view line) {
    size_t end = 0;
    while (end < line.size() && line[end] != '{' && line[end] != ' ') ++end;
    std::string name(line.substr(0, end));
    if (!validMetricName(name)) return fail("bad metric name");
    line.remove_prefix(end);
    Labels labels;
    if (!line.empty() && line[0] == '{') {
      auto r = readLabels(line, labels);
      if (!r) return r;
    }
    if (line.empty() || line[0] != ' ') return fail("no blank before the value");
    line.remove_prefix(1);
    size_t sp = line.find(' ');
    auto value = parseValue(line.substr(0, sp));
    if (!value) return fail("bad value");
    if (sp != std::string_view::npos) {
      std::string_view ts = line.substr(sp + 1);
      int64_t t = 0;
      auto [p, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), t);
      if (ts.empty() || ec != std::errc() || p != ts.data() + ts.size()) {
        return fail("bad timestamp");
      }
    }

    // A histogram's samples carry suffixes; anything else is a family of its own name.
    std::string family = name;
    std::string suffix;
    // Suffixes match only the current family, and only if it was typed histogram. After its TYPE
    // line, ceph_osd_op_w_size_bytes_bucket maps to ceph_osd_op_w_size_bytes with suffix _bucket;
    // without that line it would become an untyped family under its full name.
    if (!current_.empty() && out_[current_].type == "histogram") {
      for (const char* s : {"_bucket", "_sum", "_count"}) {
        if (name == current_ + s) {
          family = current_;
          suffix = s;
        }
      }
    }
    if (auto r = enter(family); !r) return r;
    sawSample_ = true;
    Family& f = out_[family];
    if (f.type.empty()) f.type = "untyped";
    if (f.type != "histogram") {
      // Series are keyed by the full label set, so two samples with equal labels in one family are
      // refused.
      if (!f.series.emplace(labels, *value).second) return fail("repeated series");
      return {};
    }
    // Reached by a sample named exactly as the histogram family itself.
    if (suffix.empty()) return fail("histogram sample without suffix");
    std::optional<double> le;
    if (suffix == "_bucket") {
      auto it = labels.find("le");
      if (it == labels.end()) return fail("bucket without le");
      le = parseValue(it->second);
      if (!le) return fail("bad le");
      // Dropping le lets the bucket, _sum and _count samples of one series share a key in
      // histograms_.
      labels.erase(it);
    }
    HistogramSeries& h = histograms_[labels];
    if (le) {
      h.buckets.emplace_back(*le, *value);
    } else if (suffix == "_sum") {
      if (h.sum) return fail("repeated _sum");
      h.sum = *value;
    } else {
      if (h.count) return fail("repeated _count");
      h.count = *value;
    }
    return {};
  }

  // line advances in place and is left just after the closing '}'. Only the escapes n, backslash
  // and double quote are taken. A comma after a value is skipped when present, and a '}' right
  // after that comma is accepted.
  static Result<void> readLabels(std::string_view& line, Labels& labels) {
    line.remove_prefix(1);  // '{'
    for (;;) {
      if (line.empty()) return fail("unclosed label set");
      if (line[0] == '}') {
        line.remove_prefix(1);
        return {};
      }
      size_t eq = line.find("=\"");
      // In the "unclosed labels" case the text after host="h" is " 1", which holds no '="', so it
      // fails here.
      if (eq == std::string_view::npos) return fail("bad label");
      std::string name(line.substr(0, eq));
      if (!validLabelName(name)) return fail("bad label name");
      line.remove_prefix(eq + 2);
      std::string value;
      for (;;) {
        if (line.empty()) return fail("unclosed label value");
        char c = line[0];
        line.remove_prefix(1);
        if (c == '"') break;
        if (c == '\\') {
          if (line.empty()) return fail("bad escape");
          char e = line[0];
          line.remove_prefix(1);
          if (e == 'n') {
            value += '\n';
          } else if (e == '\\' || e == '"') {
            value += e;
          } else {
            return fail("bad escape");
          }
        } else {
          value += c;
        }
      }
      if (!isValidUtf8(value)) return fail("label value is not UTF-8");
      if (!labels.emplace(name, value).second) return fail("repeated label " + name);
      if (!line.empty() && line[0] == ',') line.remove_prefix(1);
    }
  }

  // Makes `family` the current one; a family that comes back after another is split.
  Result<void> enter(const std::string& family) {
    if (family == current_) return {};
    if (auto r = close(); !r) return r;
    if (out_.contains(family)) return fail("family " + family + " is split");
    current_ = family;
    // Creating the entry now lets a later return of this family be seen as split, even if it so
    // far had only HELP or TYPE.
    out_[family];
    sawHelp_ = sawType_ = sawSample_ = false;
    return {};
  }

  // Each gathered histogram series must pass checkBuckets with +Inf required and is stored under
  // its labels, without le, valued by its _count. A family that ends with no series, such as a
  // lone HELP line, is refused.
  Result<void> close() {
    if (current_.empty()) return {};
    Family& f = out_[current_];
    for (const auto& [labels, h] : histograms_) {
      if (auto r = checkBuckets(current_, labels, h, true); !r) return r;
      f.series.emplace(labels, *h.count);
    }
    histograms_.clear();
    if (f.series.empty()) return fail("family " + current_ + " has no samples");
    return {};
  }

  Families out_;
  std::string current_;
  bool sawHelp_ = false, sawType_ = false, sawSample_ = false;
  std::map<Labels, HistogramSeries> histograms_;
};

const char* typeName(pb::MetricType t) {
  switch (t) {
    case pb::COUNTER:
      return "counter";
    case pb::GAUGE:
      return "gauge";
    case pb::SUMMARY:
      return "summary";
    case pb::UNTYPED:
      return "untyped";
    case pb::HISTOGRAM:
      return "histogram";
    case pb::GAUGE_HISTOGRAM:
      return "gaugehistogram";
  }
  return "?";
}

// A series takes the typed field matching its family's type, or sample_count for a histogram.
// Summaries and gauge histograms are refused, and a metric missing its typed field fails instead
// of reading as zero.
Result<void> readMetric(const pb::MetricFamily& mf, const pb::Metric& m, Family& f) {
  Labels labels;
  for (const auto& l : m.label()) {
    if (!validLabelName(l.name())) return fail(mf.name() + ": bad label name");
    if (!isValidUtf8(l.value())) return fail(mf.name() + ": label value is not UTF-8");
    if (!labels.emplace(l.name(), l.value()).second) return fail(mf.name() + ": repeated label");
  }
  double value = 0;
  switch (mf.type()) {
    case pb::COUNTER:
      if (!m.has_counter()) return fail(mf.name() + ": counter without value");
      value = m.counter().value();
      break;
    case pb::GAUGE:
      if (!m.has_gauge()) return fail(mf.name() + ": gauge without value");
      value = m.gauge().value();
      break;
    case pb::UNTYPED:
      if (!m.has_untyped()) return fail(mf.name() + ": untyped without value");
      value = m.untyped().value();
      break;
    case pb::HISTOGRAM: {
      if (!m.has_histogram()) return fail(mf.name() + ": histogram without value");
      HistogramSeries h;
      h.count = static_cast<double>(m.histogram().sample_count());
      h.sum = m.histogram().sample_sum();
      for (const auto& b : m.histogram().bucket()) {
        h.buckets.emplace_back(b.upper_bound(), static_cast<double>(b.cumulative_count()));
      }
      if (auto r = checkBuckets(mf.name(), labels, h, false); !r) return r;
      value = *h.count;
      break;
    }
    default:
      return fail(mf.name() + ": unexpected type");
  }
  if (!f.series.emplace(labels, value).second) return fail(mf.name() + ": repeated series");
  return {};
}

}  // namespace

// Reads VmRSS and its peak VmHWM, both in KiB; strtoll skips the blanks after the key and stops at
// " kB". A field not found keeps the value Memory starts with.
Memory memoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  for (std::string line; std::getline(in, line);) {
    auto field = [&](std::string_view key, int64_t& to) {
      if (line.starts_with(key)) to = std::strtoll(line.c_str() + key.size(), nullptr, 10);
    };
    field("VmRSS:", m.rssKiB);
    field("VmHWM:", m.peakKiB);
  }
  return m;
}

// Counts entries of /proc/<pid>/fd other than "." and ".."; -1 when the directory cannot be
// opened.
int descriptorsOf(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Only raises the soft limit of this process, capped by the hard one unless it is unlimited.
// Returns the soft limit read back, so a refused setrlimit shows as the old value, and returns 0
// if the first read fails. Soft 1024, hard 4096, want 8192 gives 4096.
uint64_t raiseDescriptorLimit(uint64_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

Result<Families> parseText(std::string_view body) {
  return TextReader().read(body);
}

// Each message is a varint length followed by that many bytes of one MetricFamily, checked whole
// as it is read.
Result<Families> parseDelimited(std::string_view body) {
  Families out;
  size_t at = 0;
  while (at < body.size()) {
    const auto len = readVarint(body, at);
    if (!len) return fail("cut off inside a length");
    // Comparing with the bytes left refuses an overlong length before any parse.
    if (*len > body.size() - at) return fail("a message runs past the end");
    pb::MetricFamily mf;
    if (!mf.ParseFromArray(body.data() + at, static_cast<int>(*len))) {
      return fail("a message does not parse");
    }
    at += *len;
    if (!validMetricName(mf.name())) return fail("bad family name " + quote(mf.name()));
    if (out.contains(mf.name())) return fail("family " + mf.name() + " is repeated");
    if (mf.metric().empty()) return fail("family " + mf.name() + " has no samples");
    Family& f = out[mf.name()];
    f.type = typeName(mf.type());
    for (const auto& m : mf.metric()) {
      if (auto r = readMetric(mf, m, f); !r) return fail(r.error());
    }
  }
  return out;
}

// Thirty-one names, built once: six histograms for three operation kinds, five bluestore counters,
// sum and count of nine bluestore latencies, and the two scrape status families.
const std::vector<std::string>& osdFamilies() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const char* op : {"w", "r", "rw"}) {
      v.push_back(std::string("ceph_osd_op_") + op + "_latency_seconds");
      v.push_back(std::string("ceph_osd_op_") + op + "_size_bytes");
    }
    for (const char* c : {"deferred_write_ops", "deferred_write_bytes", "write_deferred",
                          "write_deferred_bytes", "write_big_deferred"}) {
      v.push_back(std::string("ceph_osd_bluestore_") + c + "_total");
    }
    for (const char* l :
         {"kv_sync", "kv_commit", "kv_flush", "kv_final", "state_kv_queued", "state_kv_committing",
          "state_deferred_queued", "state_deferred_aio_wait", "state_deferred_cleanup"}) {
      v.push_back(std::string("ceph_osd_bluestore_") + l + "_seconds_sum");
      v.push_back(std::string("ceph_osd_bluestore_") + l + "_seconds_count");
    }
    v.push_back("ceph_osd_perf_scrape_success");
    v.push_back("ceph_osd_perf_scrape_duration_seconds");
    return v;
  }();
  return names;
}

// Every healthy daemon must appear in every family, every failing one only in the two status
// families. Any other daemon is reported wherever it appears, and scrape success must be 1 for
// healthy daemons and 0 otherwise. A missing family counts as one with no daemons.
std::vector<std::string> osdProblems(const Families& got, const std::set<std::string>& healthy,
                                     const std::set<std::string>& failing) {
  std::vector<std::string> problems;
  auto daemonsOf = [&](const std::string& family) {
    std::map<std::string, double> daemons;
    if (auto it = got.find(family); it != got.end()) {
      for (const auto& [labels, value] : it->second.series) {
        auto d = labels.find("ceph_daemon");
        daemons[d == labels.end() ? "<none>" : d->second] = value;
      }
    }
    return daemons;
  };
  for (const std::string& family : osdFamilies()) {
    auto daemons = daemonsOf(family);
    bool status = family.starts_with("ceph_osd_perf_scrape_");
    for (const std::string& d : healthy) {
      if (!daemons.contains(d)) problems.push_back(family + " lacks " + d);
    }
    for (const std::string& d : failing) {
      // One comparison covers both rules: status families must hold a failing daemon, the others
      // must not.
      if (status != daemons.contains(d)) {
        problems.push_back(family + (status ? " lacks " : " holds ") + d);
      }
    }
    for (const auto& [d, value] : daemons) {
      if (!healthy.contains(d) && !failing.contains(d)) {
        problems.push_back(family + " holds the unexpected " + d);
      }
    }
    if (family == "ceph_osd_perf_scrape_success") {
      for (const auto& [d, value] : daemons) {
        double want = healthy.contains(d) ? 1 : 0;
        if (value != want) {
          problems.push_back("scrape success of " + d + " is " + std::to_string(value));
        }
      }
    }
  }
  return problems;
}

}  // namespace kelvo::test
