// How an OSD's admin socket reads a request and what it answers to it, without the I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.h"

namespace kelvo::sim {

// A request whose first 1024 bytes hold no terminator is dropped.
inline constexpr size_t maxRequestBytes = 1024;

struct Framed {
  enum class State : uint8_t { NeedMore, Complete, TooLong };
  State state = State::NeedMore;
  std::string command;  // Complete: the command text without its terminator
};

// Looks at the bytes received so far on a connection. A command ends at its first zero byte or
// line feed. A request that starts with a zero byte is the old binary form, four bytes whose
// last one is a code (1 = perf dump, 2 = perf schema); so a lone zero byte waits for more.
Framed frameRequest(std::string_view received);

enum class Document : uint8_t { HistogramDump, PerfDump, PerfSchema, HistogramSchema, Version };
inline constexpr size_t documentCount = 5;

// The answer to one command: a recorded document in a style, or a plain text.
struct Reply {
  std::optional<Document> document;
  Style style = Style::Pretty;
  std::string text;

  bool operator==(const Reply&) const = default;
};

// Reads the command as a JSON object with "prefix" and "format". "json" asks for the compact
// style; a missing or any other format gets the pretty one, the OSD's default.
Reply interpretCommand(std::string_view command);


}  // namespace kelvo::sim
