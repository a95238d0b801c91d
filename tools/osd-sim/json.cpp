/*
 * Turns JSON text into Node trees and writes them back out. parseJson drives the adminsock reader
 * through a recursive read that keeps each scalar's source text; writeJson walks the tree in
 * compact or pretty style and, when asked, records the slotted nodes as Pieces in place of their
 * text. unescape reuses the reader on a string wrapped in quotes.
 */
#include "json.h"

#include <utility>

#include "adminsock/json.h"

namespace kelvo::sim {

// Linear scan over the parallel key list; with duplicate keys the first wins, and anything that is
// not an object gives nullptr.
const Node* Node::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

Node* Node::find(std::string_view key) {
  // Casting const away is valid because this overload is only called on a non-const Node.
  return const_cast<Node*>(std::as_const(*this).find(key));
}

namespace {

namespace json = adminsock::json;

// Reads one value into `out`: containers member by member, everything else as its exact text.
// `depth` counts the containers around the value.
bool read(json::Reader& r, Node& out, int depth, int maxDepth) {
  json::Type type = json::Type::Null;
  // peek reports the next value's type without consuming it, so containers and scalars can be read
  // differently.
  if (!r.peek(type)) return false;
  bool isNull = false;
  switch (type) {
    case json::Type::Object: {
      // The check comes before entering, so maxDepth 2 allows [[1]] but refuses [[[1]]], whose
      // third array would sit at depth 2.
      if (depth >= maxDepth) return r.refuse("nesting too deep");
      out.kind = Node::Kind::Object;
      if (!r.beginObject(isNull)) return false;
      std::string_view key;
      while (r.rawMember(key)) {
        out.keys.emplace_back(key);
        // The child is created in place before it is read, so keys and items stay the same length;
        // on failure the partial tree is dropped by parseJson.
        if (!read(r, out.items.emplace_back(), depth + 1, maxDepth)) return false;
      }
      // The member loop ends both at the closing brace and on an error; failed() tells the two
      // apart.
      return !r.failed();
    }
    case json::Type::Array:
      if (depth >= maxDepth) return r.refuse("nesting too deep");
      out.kind = Node::Kind::Array;
      if (!r.beginArray(isNull)) return false;
      while (r.element()) {
        if (!read(r, out.items.emplace_back(), depth + 1, maxDepth)) return false;
      }
      return !r.failed();
    case json::Type::String:
    case json::Type::Number:
    case json::Type::True:
    case json::Type::False:
    case json::Type::Null:
      break;
  }
  std::string_view text;
  // raw gives the exact source text, quotes included for strings, which is what lets writing
  // reproduce the recorded bytes.
  if (!r.raw(text)) return false;
  switch (type) {
    case json::Type::String:
      out.kind = Node::Kind::String;
      text = text.substr(1, text.size() - 2);  // without the quotes
      break;
    case json::Type::Number:
      out.kind = Node::Kind::Number;
      break;
    case json::Type::Null:
      out.kind = Node::Kind::Null;
      break;
    default:
      // true and false are both Bool; only the kept text tells them apart.
      out.kind = Node::Kind::Bool;
  }
  out.text = text;
  return true;
}

void indent(std::string& out, int depth) {
  out.append(static_cast<size_t>(depth) * 4, ' ');
}

void write(const Node& node, Style style, std::string& out, std::vector<Piece>* pieces, int depth) {
  // With a Piece list, a slotted node adds no text and marks where its value goes; without one,
  // the slot is ignored.
  if (pieces != nullptr && node.slot >= 0) {
    pieces->push_back(Piece{out.size(), node.slot});
    return;
  }
  const bool pretty = style == Style::Pretty;
  switch (node.kind) {
    case Node::Kind::String:
      out += '"';
      out += node.text;
      out += '"';
      return;
    case Node::Kind::Null:
    case Node::Kind::Bool:
    case Node::Kind::Number:
      out += node.text;
      return;
    case Node::Kind::Array:
    case Node::Kind::Object:
      break;
  }
  const bool isObject = node.kind == Node::Kind::Object;
  out += isObject ? '{' : '[';
  // An empty container is written as "{}" or "[]" with no line break, even in the pretty style.
  if (node.items.empty()) {
    out += isObject ? '}' : ']';
    return;
  }
  for (size_t i = 0; i < node.items.size(); ++i) {
    if (i > 0) out += ',';
    if (pretty) {
      out += '\n';
      indent(out, depth + 1);
    }
    if (isObject) {
      out += '"';
      out += node.keys[i];
      out += pretty ? "\": " : "\":";
    }
    write(node.items[i], style, out, pieces, depth + 1);
  }
  if (pretty) {
    out += '\n';
    indent(out, depth);
  }
  out += isObject ? '}' : ']';
}

}  // namespace

Result<Node> parseJson(std::string_view text, int maxDepth) {
  json::Reader r(text);
  Node root;
  // finish fails if anything but white space follows the value, so "1 2" is refused.
  if (!read(r, root, 0, maxDepth) || !r.finish()) return fail(r.error());
  return root;
}

std::string unescape(std::string_view raw) {
  // The reader resolves the escapes of a string value; `raw` was checked when it was parsed.
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted.append(1, '"').append(raw).append(1, '"');
  json::Reader r(quoted);
  std::string out;
  if (!r.readString(out)) return {};
  return out;
}

void writeJson(const Node& node, Style style, std::string& out, std::vector<Piece>* pieces) {
  write(node, style, out, pieces, 0);
  if (style == Style::Pretty) out += '\n';
}

}  // namespace kelvo::sim
