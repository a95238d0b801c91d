// The recorded answers of one real OSD, loaded once and shared by every OSD that replays them.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "live.h"
#include "request.h"

namespace kelvo::sim {

struct Recording {
  std::string name;  // "osd.0"
  // Each document in the compact style (the recorded bytes) and the pretty one (written once).
  std::array<std::string, documentCount> compact, pretty;
  // Set when loaded for live mode.
  std::shared_ptr<const LiveModel> live;

  std::string_view body(Document d, Style s) const {
    auto i = static_cast<size_t>(d);
    return s == Style::Compact ? compact[i] : pretty[i];
  }
};

// Loads osd.<which>.* from `dir`: the two dumps, the two schemas and the version.
Result<Recording> loadRecording(const std::string& dir, int which, bool live);

}  // namespace kelvo::sim
