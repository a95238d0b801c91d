// The body in every format and encoding, checked with the scraper side's own tools: promtool
// for the text format, protoc for the protocol-buffer forms, zlib for gzip.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "metrics/body_writer.h"
#include "support/files.h"
#include "support/gzip.h"
#include "support/varint.h"

namespace kelvo::metrics {
namespace {

using test::gunzip;
using test::readFile;
using test::writeFile;

const Desc kOps{"ceph_osd_ops_total", "Operations, by path.", {"ceph_daemon", "path"}};
const Desc kUp{"ceph_osd_up", "1 when up.\nSecond line with \\ backslash.", {}};
const Desc kLat{"ceph_osd_op_w_latency_seconds", "Write latency.", {"ceph_daemon", "host"}};

Metric make(const Desc& d, MetricType t, std::vector<LabelPair> labels, double v = 0) {
  Metric m;
  m.desc = &d;
  m.type = t;
  m.labels = std::move(labels);
  m.value = v;
  return m;
}

// A counter with label values that need escaping, a gauge, and the latency example histogram.
std::vector<MetricFamily> representative() {
  MetricFamily ops{kOps.name(), kOps.help(), MetricType::Counter, {}};
  const char* paths[] = {
      "plain", "back\\slash", "quote\"d",  "new\nline", "caf\xc3\xa9 \xe2\x9c\x93",
      "",      "{a=\"b\"}",   "trailing\\"};
  double v = 0;
  for (const char* p : paths) {
    ops.metrics.push_back(
        make(kOps, MetricType::Counter, {{"ceph_daemon", "osd.0"}, {"path", p}}, v += 1234567.5));
  }
  MetricFamily up{kUp.name(), kUp.help(), MetricType::Gauge, {make(kUp, MetricType::Gauge, {}, 1)}};
  Metric h = make(kLat, MetricType::Histogram, {{"ceph_daemon", "osd.0"}, {"host", "node1"}});
  h.buckets = {{9.9999e-05, 7}, {0.00019999900000000002, 11}};
  h.sampleCount = 12;
  h.sampleSum = 0.0013499945;
  MetricFamily lat{kLat.name(), kLat.help(), MetricType::Histogram, {h}};
  return {lat, ops, up};
}

std::string body(Format format, Encoding encoding, const std::vector<MetricFamily>& families) {
  BodyWriter w(format, encoding);
  std::string all;
  for (const auto& f : families) {
    w.add(f);
    // The caller sends and clears whenever it likes.
    all += w.out();
    w.out().clear();
  }
  w.finish();
  all += w.out();
  return all;
}

// `prefix` followed by `n`. Appended rather than `"p" + std::to_string(n)`: g++ 12 at -O3 warns
// falsely (-Wrestrict, GCC bug 105329) about a literal added to a temporary string.
std::string numbered(std::string_view prefix, int n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// Runs a shell command; returns its exit status.
int run(const std::string& cmd) {
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string protoc(const std::string& mode, const std::string& in, const std::string& out) {
  return std::string(KELVO_PROTOC) + " --" + mode + "=io.prometheus.client.MetricFamily -I " +
         KELVO_METRICS_PROTO_DIR + " metrics.proto < " + in + " > " + out + " 2>&1";
}

// The messages of a delimited body; fails the test when its framing is broken.
std::vector<std::string> delimitedMessages(std::string_view b) {
  auto parts = test::splitDelimited(b);
  EXPECT_TRUE(parts) << "broken framing";
  if (!parts) return {};
  return {parts->begin(), parts->end()};
}

TEST(BodyWriter, PromtoolParsesTheTextBody) {
  if (::access(KELVO_PROMTOOL, X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  test::TempDir dir;
  writeFile(dir / "body.txt", body(Format::Text, Encoding::Identity, representative()));
  int rc = run(std::string(KELVO_PROMTOOL) + " check metrics < " + (dir / "body.txt") +
               " > " + (dir / "lint.txt") + " 2>&1");
  std::string findings = readFile(dir / "lint.txt");
  // 0: clean; 3: lint findings only (naming advice); anything else is a parse failure.
  ASSERT_TRUE(rc == 0 || rc == 3) << "promtool exit " << rc << ":\n" << findings;
  if (!findings.empty()) std::cout << "promtool lint findings:\n" << findings;
}

TEST(BodyWriter, DelimitedBodyDecodesWithProtoc) {
  test::TempDir dir;
  auto messages =
      delimitedMessages(body(Format::ProtoDelimited, Encoding::Identity, representative()));
  ASSERT_EQ(messages.size(), 3u);
  std::vector<std::string> decoded;
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string name = numbered("m", i);
    auto in = dir / name;
    auto out = dir / (name + ".txt");
    writeFile(in, messages[i]);
    ASSERT_EQ(run(protoc("decode", in, out)), 0) << readFile(out);
    decoded.push_back(readFile(out));
  }
  // The same numbers as the text form, the buckets ascending, and no +Inf bucket.
  EXPECT_EQ(decoded[0],
            "name: \"ceph_osd_op_w_latency_seconds\"\n"
            "help: \"Write latency.\"\n"
            "type: HISTOGRAM\n"
            "metric {\n"
            "  label {\n    name: \"ceph_daemon\"\n    value: \"osd.0\"\n  }\n"
            "  label {\n    name: \"host\"\n    value: \"node1\"\n  }\n"
            "  histogram {\n"
            "    sample_count: 12\n"
            "    sample_sum: 0.0013499945\n"
            "    bucket {\n      cumulative_count: 7\n      upper_bound: 9.9999e-05\n    }\n"
            "    bucket {\n      cumulative_count: 11\n"
            "      upper_bound: 0.00019999900000000002\n    }\n"
            "  }\n"
            "}\n");
  EXPECT_NE(decoded[1].find("name: \"ceph_osd_ops_total\"\nhelp: \"Operations, by path.\"\n"
                            "type: COUNTER\n"),
            std::string::npos)
      << decoded[1];
  EXPECT_NE(decoded[1].find("    value: \"quote\\\"d\"\n  }\n  counter {\n    value: 3703702.5\n"),
            std::string::npos)
      << decoded[1];
  EXPECT_NE(decoded[1].find("    value: \"new\\nline\"\n"), std::string::npos) << decoded[1];
  EXPECT_EQ(decoded[2],
            "name: \"ceph_osd_up\"\n"
            "help: \"1 when up.\\nSecond line with \\\\ backslash.\"\n"
            "type: GAUGE\n"
            "metric {\n  gauge {\n    value: 1\n  }\n}\n");
}

TEST(BodyWriter, ProtoTextFormsEncodeToTheDelimitedMessages) {
  test::TempDir dir;
  auto families = representative();
  auto messages = delimitedMessages(body(Format::ProtoDelimited, Encoding::Identity, families));

  std::string multi = body(Format::ProtoText, Encoding::Identity, families);
  std::string compact = body(Format::ProtoCompactText, Encoding::Identity, families);
  // Multi-line: each message ends in a line feed, followed by one more.
  std::vector<std::string> multiParts;
  for (size_t start = 0; start < multi.size();) {
    size_t end = multi.find("\n\n", start);
    ASSERT_NE(end, std::string::npos);
    multiParts.push_back(multi.substr(start, end + 1 - start));
    start = end + 2;
  }
  // Compact: one line per message.
  std::vector<std::string> compactParts;
  std::istringstream lines(compact);
  for (std::string l; std::getline(lines, l);) compactParts.push_back(l);
  ASSERT_EQ(multiParts.size(), messages.size());
  ASSERT_EQ(compactParts.size(), messages.size());
  EXPECT_EQ(compact.back(), '\n');

  for (size_t i = 0; i < messages.size(); ++i) {
    for (const auto* form : {&multiParts[i], &compactParts[i]}) {
      writeFile(dir / "in.txt", *form);
      ASSERT_EQ(run(protoc("encode", dir / "in.txt", dir / "out.bin")), 0)
          << readFile(dir / "out.bin") << "\n"
          << *form;
      EXPECT_EQ(readFile(dir / "out.bin"), messages[i]) << *form;
    }
  }
}

TEST(BodyWriter, GzipRoundTrip) {
  // Enough families for deflate to emit blocks before the end.
  std::vector<MetricFamily> many;
  for (int i = 0; i < 300; ++i) {
    auto families = representative();
    many.insert(many.end(), families.begin(), families.end());
  }
  for (Format f : {Format::Text, Format::ProtoDelimited, Format::ProtoCompactText}) {
    std::string plain = body(f, Encoding::Identity, many);
    std::string zipped = body(f, Encoding::Gzip, many);
    ASSERT_GE(zipped.size(), 18u);
    EXPECT_EQ(zipped.substr(0, 2), "\x1f\x8b");
    EXPECT_LT(zipped.size(), plain.size() / 4);
    EXPECT_EQ(gunzip(zipped), plain);
  }
  // No family at all: still a complete, empty gzip stream.
  EXPECT_EQ(gunzip(body(Format::Text, Encoding::Gzip, {})), "");
}

// Bodies deflate cannot shrink, or that arrive as one huge family, make the encoder ask for
// more output room than it first gets: the decompressed body must still equal the plain one
// byte for byte, and gzip(1) must accept the stream as Prometheus's reader does.
TEST(BodyWriter, GzipRoundTripWhenTheOutputOutgrowsItsRoom) {
  const Desc noise{"test_noise", "Incompressible label values.", {"v"}};
  std::vector<MetricFamily> incompressible;
  uint64_t x = 88172645463325252u;
  for (int i = 0; i < 200; ++i) {
    MetricFamily f{noise.name(), noise.help(), MetricType::Gauge, {}};
    std::string value(4000, ' ');
    for (char& c : value) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>('!' + x % 90);  // printable, never a quote or a backslash
      if (c == '"' || c == '\\') c = '#';
    }
    f.metrics.push_back(make(noise, MetricType::Gauge, {{"v", value}}, i));
    incompressible.push_back(std::move(f));
  }
  MetricFamily huge{kOps.name(), kOps.help(), MetricType::Counter, {}};
  for (int i = 0; i < 60000; ++i) {
    huge.metrics.push_back(make(kOps, MetricType::Counter,
                                {{"ceph_daemon", numbered("osd.", i % 512)},
                                 {"path", numbered("p", i)}},
                                i * 1.5));
  }
  test::TempDir dir;
  const std::vector<MetricFamily> cases[] = {incompressible, {huge}};
  for (const auto& families : cases) {
    std::string plain = body(Format::Text, Encoding::Identity, families);
    std::string zipped = body(Format::Text, Encoding::Gzip, families);
    EXPECT_EQ(gunzip(zipped), plain);
    writeFile(dir / "body.gz", zipped);
    EXPECT_EQ(run("gzip -t " + (dir / "body.gz")), 0);
  }
}

TEST(BodyWriter, FinishTwiceAddsNothing) {
  BodyWriter w(Format::Text, Encoding::Gzip);
  w.add(representative()[0]);
  w.finish();
  std::string first = w.out();
  w.finish();
  EXPECT_EQ(w.out(), first);
  EXPECT_FALSE(gunzip(first).empty());
}

}  // namespace
}  // namespace kelvo::metrics
