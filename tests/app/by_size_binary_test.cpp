// The real program with and without -latency-by-size, in front of two OSDs giving recorded
// answers: which families it serves, their labels and values, and what promtool makes of them.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "http_harness.h"
#include "support/fake_osd.h"

namespace kelvo::test {
namespace {

// The OSD families of a text answer, one block of lines per family, keyed by family name, with
// the host label set to "node1" as in the golden files. The scrape status families, which the
// golden files leave out, are checked and left out too.
std::map<std::string, std::string> osdFamilies(const std::string& body) {
  const std::string host = "host=\"" + localHostname() + "\"";
  std::map<std::string, std::string> blocks;
  std::string family;
  std::istringstream in(body);
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("# HELP ")) family = l.substr(7, l.find(' ', 7) - 7);
    if (!family.starts_with("ceph_osd_")) continue;
    for (size_t at; (at = l.find(host)) != std::string::npos;) {
      l.replace(at, host.size(), "host=\"node1\"");
    }
    if (l.starts_with("ceph_osd_perf_scrape_success{")) {
      EXPECT_TRUE(l.ends_with("} 1")) << l;
    }
    if (family.starts_with("ceph_osd_perf_scrape_")) continue;
    blocks[family] += l + "\n";
  }
  return blocks;
}

// The families of two OSDs' golden files (osd.N<suffix>.prom of Ceph 16.2's answers) as one
// answer gives them: each family's head once, then its samples of osd.0, then those of osd.1.
std::map<std::string, std::string> expectedFamilies(const std::string& suffix) {
  std::map<std::string, std::string> blocks;
  for (const char* osd : {"osd.0", "osd.1"}) {
    std::string family;
    std::istringstream in(readTestdata("exposition/16.2/" + std::string(osd) + suffix + ".prom"));
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("# HELP ")) family = l.substr(7, l.find(' ', 7) - 7);
      if (l.starts_with("#") && std::string_view(osd) != "osd.0") continue;
      blocks[family] += l + "\n";
    }
  }
  return blocks;
}

const char* const kBySize[] = {"ceph_osd_op_r_latency_by_size_seconds",
                               "ceph_osd_op_rw_latency_by_size_seconds",
                               "ceph_osd_op_w_latency_by_size_seconds"};

class BySize : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* osd : {"osd.0", "osd.1"}) {
      auto peer = std::make_unique<FakeOsd>(dir_ / ("ceph-" + std::string(osd) + ".asok"));
      peer->serveOsd(readTestdata("osd/" + std::string(osd) + ".perf_histogram_dump.json"),
                     readTestdata("osd/" + std::string(osd) + ".perf_dump.json"));
      osds_.push_back(std::move(peer));
    }
  }

  std::string scrape(std::vector<std::string> flags) {
    flags.insert(flags.begin(), {"-ceph-socket-dir", dir_.path()});
    Serving s = startServing(flags);
    Response r = request(s.port, "GET", "/metrics");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  TempDir dir_;
  std::vector<std::unique_ptr<FakeOsd>> osds_;
};

// One sample line of a by-size family: name with its suffix, the labels ceph_daemon, host and
// size_le in that order (then le on buckets), and a number. Checked by hand: std::regex trips
// g++ 12's uninitialised-use warning in sanitizer builds.
bool isBySizeSample(std::string_view l) {
  auto take = [&l](std::string_view p) {
    if (!l.starts_with(p)) return false;
    l.remove_prefix(p.size());
    return true;
  };
  auto takeAny = [&take](std::initializer_list<std::string_view> ps) {
    for (auto p : ps) {
      if (take(p)) return true;
    }
    return false;
  };
  if (!take("ceph_osd_op_") || !takeAny({"rw", "w", "r"}) || !take("_latency_by_size_seconds") ||
      !takeAny({"_bucket", "_sum", "_count"}) || !take("{ceph_daemon=\"osd.") ||
      !takeAny({"0", "1"}) || !take("\",host=\"node1\",size_le=\"") ||
      !takeAny({"4095\"", "16383\"", "65535\"", "524287\"", "4.194303e+06\"", "+Inf\""})) {
    return false;
  }
  if (take(",le=\"")) {
    size_t q = l.find('"');
    if (q == 0 || q == std::string_view::npos) return false;
    l.remove_prefix(q + 1);
  }
  if (!take("} ") || l.empty()) return false;
  return l.find_first_not_of("0123456789.e+-") == std::string_view::npos;
}

TEST_F(BySize, WithoutTheFlagTheAnswerIsAsBefore) {
  const std::string body = scrape({});
  EXPECT_EQ(body.find("by_size"), std::string::npos);
  // As the golden files, written before the flag existed, hold it; also with the flag false.
  const auto want = expectedFamilies("");
  EXPECT_EQ(osdFamilies(body), want);
  EXPECT_EQ(osdFamilies(scrape({"-latency-by-size=false"})), want);
}

TEST_F(BySize, WithTheFlagThreeFamiliesMoreAndNothingElseChanges) {
  const std::string body = scrape({"-latency-by-size"});
  auto want = expectedFamilies("");
  const auto bySize = expectedFamilies(".by_size");
  ASSERT_EQ(bySize.size(), 3u);
  want.insert(bySize.begin(), bySize.end());
  const auto got = osdFamilies(body);
  // Every family, each equal to the independent conversion of the recorded answers.
  for (const auto& [name, block] : want) {
    auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name;
    EXPECT_EQ(it->second, block) << name;
  }
  EXPECT_EQ(got.size(), want.size());

  // In name order among the others, labelled ceph_daemon, host, size_le (then le).
  std::vector<std::string> order;
  std::istringstream in(body);
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("# TYPE ")) order.push_back(l.substr(7, l.find(' ', 7) - 7));
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  int perOsd0 = 0;
  for (const char* name : kBySize) {
    std::istringstream lines(got.at(name));
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with("#")) continue;
      EXPECT_TRUE(isBySizeSample(l)) << l;
      if (l.find("\"osd.0\"") != std::string::npos) ++perOsd0;
    }
  }
  // Six classes of 31 buckets, a sum and a count, for three operation types.
  EXPECT_EQ(perOsd0, 594);
}

TEST_F(BySize, PromtoolParsesTheAnswer) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  TempDir work;
  const std::string path = work / "answer.txt";
  std::ofstream(path) << scrape({"-latency-by-size"});
  const std::string out = work / "promtool.out";
  const int rc = std::system(("/usr/bin/promtool check metrics < " + path + " > " + out + " 2>&1").c_str());
  std::ifstream f(out);
  std::string findings((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // 0: clean; 3: lint findings only, which must not concern the new families.
  ASSERT_TRUE(WIFEXITED(rc)) << rc;
  const int status = WEXITSTATUS(rc);
  ASSERT_TRUE(status == 0 || status == 3) << "promtool exit " << status << ":\n" << findings;
  EXPECT_EQ(findings.find("by_size"), std::string::npos) << findings;
}

}  // namespace
}  // namespace kelvo::test
