/*
 * Turns the bytes of an admin-socket connection into a command, and the command into a Reply.
 * frameRequest decides when a request is complete, and interpretCommand maps its prefix to a
 * recorded document or to an error text.
 */
#include "request.h"

#include <array>
#include <utility>

namespace kelvo::sim {

namespace {

constexpr std::string_view invalidArgument = "ERROR: (22) Invalid argument\n";

struct Known {
  std::string_view prefix;
  Document document;
};

// The old names ("perfcounters_*") are what the binary request codes stand for.
constexpr std::array<Known, 7> commands{{
    {"perf histogram dump", Document::HistogramDump},
    {"perf dump", Document::PerfDump},
    {"perfcounters_dump", Document::PerfDump},
    {"perf schema", Document::PerfSchema},
    {"perfcounters_schema", Document::PerfSchema},
    {"perf histogram schema", Document::HistogramSchema},
    {"version", Document::Version},
}};

// Only codes 1 and 2 map to table entries. Every other code becomes a prefix the table lacks,
// which interpretCommand answers with the invalid-argument text.
std::string legacyCommand(unsigned char code) {
  std::string_view prefix = code == 0   ? "0"
                            : code == 1 ? "perfcounters_dump"
                            : code == 2 ? "perfcounters_schema"
                                        : "foo";
  return "{\"prefix\": \"" + std::string(prefix) + "\"}";
}

}  // namespace

Framed frameRequest(std::string_view received) {
  if (!received.empty() && received[0] == '\0') {
    if (received.size() < 4) return {};
    // Only the fourth byte is read; any bytes after it are ignored.
    return {Framed::State::Complete, legacyCommand(static_cast<unsigned char>(received[3]))};
  }
  std::string_view head = received.substr(0, maxRequestBytes);
  // The explicit length 2 keeps the zero byte in the set; a plain "\0\n" literal would read as
  // empty.
  size_t end = head.find_first_of(std::string_view("\0\n", 2));
  if (end != std::string_view::npos) {
    return {Framed::State::Complete, std::string(head.substr(0, end))};
  }
  // A terminator at offset 1023 still completes the request. With none in the first 1024 bytes it
  // is too long, and with fewer bytes it waits for more.
  if (received.size() >= maxRequestBytes) return {Framed::State::TooLong, {}};
  return {};
}

Reply interpretCommand(std::string_view command) {
  // Requests are at most 1023 bytes; the depth limit only keeps a hostile one cheap.
  auto parsed = parseJson(command, 64);
  if (!parsed || parsed->kind != Node::Kind::Object) {
    return {std::nullopt, Style::Pretty, std::string(invalidArgument) + "invalid json\n"};
  }
  const Node* prefixNode = parsed->find("prefix");
  const Node* formatNode = parsed->find("format");
  std::string prefix =
      prefixNode && prefixNode->kind == Node::Kind::String ? unescape(prefixNode->text) : "";
  bool compact =
      formatNode && formatNode->kind == Node::Kind::String && unescape(formatNode->text) == "json";
  Style style = compact ? Style::Compact : Style::Pretty;
  // {"prefix": "perf dump", "format": "json"} matches the PerfDump entry and is answered in the
  // compact style. A missing prefix compares as "" and gets the unknown-prefix text, and error
  // texts are always pretty.
  for (const Known& k : commands) {
    if (k.prefix == prefix) return {k.document, style, {}};
  }
  return {std::nullopt, Style::Pretty,
          std::string(invalidArgument) + "unknown command prefix " + prefix + "\n"};
}

}  // namespace kelvo::sim
