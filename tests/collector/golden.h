// The real answers of each Ceph release in testdata and the exposition they must give.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/fake_osd.h"

namespace kelvo::test {

struct Release {
  std::string version;  // "16.2"
  std::string dir;      // the release's folder of answers under testdata
};

inline const std::vector<Release>& releases() {
  static const std::vector<Release> all = {
      {"16.2", "osd"}, {"18.2", "osd-18.2"}, {"20.2", "osd-20.2"}};
  return all;
}

// testdata path of one OSD's golden exposition: what the exporter serves for the OSD's histogram
// and perf dumps (host "node1"), without the scrape status and duration.
inline std::string goldenPath(const Release& r, std::string_view osd) {
  return "exposition/" + r.version + "/" + std::string(osd) + ".prom";
}

// The family names of an exposition's "# TYPE" lines, in order.
inline std::vector<std::string> familiesOf(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with("# TYPE ")) {
      line.remove_prefix(7);
      out.emplace_back(line.substr(0, line.find(' ')));
    }
    at = end + 1;
  }
  return out;
}

}  // namespace kelvo::test
