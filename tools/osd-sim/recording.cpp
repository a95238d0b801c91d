/*
 * Loads the five recorded documents of one OSD from a folder and keeps each both as its recorded
 * bytes and as a pretty rewrite. In live mode it also builds the shared LiveModel from the parsed
 * histogram dump, perf dump and perf schema.
 */
#include "recording.h"

#include <fstream>
#include <sstream>

namespace kelvo::sim {

namespace {

// Indexed by Document, so its order must match that enum's.
constexpr std::array<std::string_view, documentCount> fileSuffix{
    "perf_histogram_dump.json", "perf_dump.json", "perf_schema.json", "perf_histogram_schema.json",
    "version.json"};

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path);
  return std::move(s).str();
}

}  // namespace

// The first missing or unparsable file ends the load, and its error names the path.
Result<Recording> loadRecording(const std::string& dir, int which, bool live) {
  Recording r;
  r.name = "osd." + std::to_string(which);
  std::array<Node, documentCount> trees;
  for (size_t i = 0; i < documentCount; ++i) {
    std::string path = dir + "/" + r.name + "." + std::string(fileSuffix[i]);
    auto text = readFile(path);
    if (!text) return fail(text.error());
    auto tree = parseJson(*text);
    if (!tree) return fail(Error::wrap(path + ": ", tree.error()));
    // The pretty text is written once here, so each request only picks a stored string.
    writeJson(*tree, Style::Pretty, r.pretty[i]);
    r.compact[i] = std::move(*text);
    trees[i] = std::move(*tree);
  }
  if (live) {
    auto model = LiveModel::build(trees[static_cast<size_t>(Document::HistogramDump)],
                                  trees[static_cast<size_t>(Document::PerfDump)],
                                  &trees[static_cast<size_t>(Document::PerfSchema)]);
    if (!model) return fail(Error::wrap(r.name + ": ", model.error()));
    r.live = std::move(*model);
  }
  return r;
}

}  // namespace kelvo::sim
