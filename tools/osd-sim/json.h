// A small JSON tree for the simulator: parsed once from the recorded answers, written back in
// the OSD's two styles. Literals and strings keep their source text, so that writing a parsed
// answer in its own style gives back the recorded bytes exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kelvo::sim {

struct Node {
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  // Null, Bool, Number: the literal as written. String: the text between the quotes, escapes
  // still in place.
  std::string text;
  // Object keys (escapes in place), parallel to `items` for objects.
  std::vector<std::string> keys;
  // Array elements or object values.
  std::vector<Node> items;
  // A value that a template leaves open for the live model to fill in; -1 for a fixed one.
  int32_t slot = -1;

  // The value under `key` of an object (compared with the raw key text), or nullptr.
  const Node* find(std::string_view key) const;
  Node* find(std::string_view key);
};

// Parses exactly one JSON value with nothing but white space around it, as strictly as the
// exporter reads answers (RFC 8259, strings valid UTF-8 without lone surrogates). Nesting deeper
// than `maxDepth` fails, so that hostile requests cannot exhaust the stack.
Result<Node> parseJson(std::string_view text, int maxDepth = 256);

// The text of a string node with its escapes resolved (\uXXXX as UTF-8). `raw` is the text of a
// parsed string node; anything else gives an empty string.
std::string unescape(std::string_view raw);

// How an OSD writes JSON: "json" is compact without a line end; "json-pretty" indents by four
// blanks, puts one member per line and ends in a line end.
enum class Style : uint8_t { Compact, Pretty };

// One open value in a rendered template: the text before it ends at `textEnd`.
struct Piece {
  size_t textEnd;
  int32_t slot;
};

// Writes `node` in `style`. With `pieces`, a node whose slot is set is written as nothing but a
// recorded Piece; without, it is written as its literal.
void writeJson(const Node& node, Style style, std::string& out,
               std::vector<Piece>* pieces = nullptr);

}  // namespace kelvo::sim
