// The simulator's command line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kelvo::sim {

enum class Replay : uint8_t { Osd0, Osd1, Alternate };

// What an OSD does instead of answering normally, after it has read the request.
enum class FaultKind : uint8_t {
  None,
  Refuse,    // nothing listens: the socket file is stale
  Close,     // close without answering
  Short,     // announce the full length, send `shortBytes` of the body, close
  Garbage,   // a body that is not valid JSON, with its right length
  Zero,      // a length of 0 and nothing else
  Oversize,  // a length of 67108865 and nothing else
  Silent,    // never answer
};

struct Faults {
  uint32_t delayMs = 0;  // before answering (or misbehaving)
  FaultKind kind = FaultKind::None;
  uint64_t shortBytes = 0;

  bool operator==(const Faults&) const = default;
};

struct Options {
  std::string dir;
  uint32_t count = 1;
  uint64_t firstId = 0;
  Replay replay = Replay::Alternate;
  uint32_t idWidth = 0;
  std::optional<uint64_t> liveSeed;
  std::map<uint64_t, Faults> faults;  // by OSD number
  std::string readyFile;
  std::string testdata;  // the folder of the recorded answers that are replayed
  std::string release = "16.2";
  bool help = false;
};

// The Ceph releases whose answers are recorded: the first is replayed by default.
inline constexpr std::string_view releases[] = {"16.2", "18.2", "20.2"};

// Parses the arguments after the program name. `testdata` is the default of --testdata: the
// folder of the 16.2 answers, whose siblings osd-18.2 and osd-20.2 hold the other releases'.
Result<Options> parseOptions(std::span<const std::string_view> args, std::string testdata);

std::string usage(std::string_view testdata);

// The OSD number as the socket name writes it, zero-padded to `width` digits.
std::string osdId(uint64_t number, uint32_t width);

}  // namespace kelvo::sim
