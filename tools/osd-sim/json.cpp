#include "json.h"

#include <utility>

namespace kelvo::sim {

const Node* Node::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

Node* Node::find(std::string_view key) {
  return const_cast<Node*>(std::as_const(*this).find(key));
}

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  Parser(std::string_view text, int maxDepth) : s_(text), maxDepth_(maxDepth) {}

  Result<Node> document() {
    Node root;
    skipSpace();
    if (!value(root, 0)) return fail(error_);
    skipSpace();
    if (pos_ != s_.size()) return fail(at("unexpected text after the value"));
    return root;
  }

 private:
  std::string at(std::string_view what) const {
    return std::string(what) + " at offset " + std::to_string(pos_);
  }

  bool bad(std::string_view what) {
    error_ = at(what);
    return false;
  }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word, Node& out, Node::Kind kind) {
    if (s_.substr(pos_, word.size()) != word) return bad("invalid literal");
    out.kind = kind;
    out.text = word;
    pos_ += word.size();
    return true;
  }

  bool value(Node& out, int depth) {
    if (pos_ >= s_.size()) return bad("unexpected end of input");
    switch (s_[pos_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.kind = Node::Kind::String;
        return string(out.text);
      case 't':
        return literal("true", out, Node::Kind::Bool);
      case 'f':
        return literal("false", out, Node::Kind::Bool);
      case 'n':
        return literal("null", out, Node::Kind::Null);
      default:
        return number(out);
    }
  }

  bool object(Node& out, int depth) {
    if (depth > maxDepth_) return bad("nesting too deep");
    out.kind = Node::Kind::Object;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return bad("expected a key");
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return bad("expected ':'");
      ++pos_;
      skipSpace();
      Node item;
      if (!value(item, depth)) return false;
      out.keys.push_back(std::move(key));
      out.items.push_back(std::move(item));
      skipSpace();
      if (pos_ >= s_.size()) return bad("unexpected end of input");
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return bad("expected ',' or '}'");
      ++pos_;
    }
  }

  bool array(Node& out, int depth) {
    if (depth > maxDepth_) return bad("nesting too deep");
    out.kind = Node::Kind::Array;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      Node item;
      if (!value(item, depth)) return false;
      out.items.push_back(std::move(item));
      skipSpace();
      if (pos_ >= s_.size()) return bad("unexpected end of input");
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return bad("expected ',' or ']'");
      ++pos_;
    }
  }

  // Checks the string at pos_ and keeps its raw contents.
  bool string(std::string& raw) {
    size_t start = ++pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        raw.assign(s_.substr(start, pos_ - start));
        ++pos_;
        return true;
      }
      if (c < 0x20) return bad("control character in string");
      if (c == '\\') {
        if (++pos_ >= s_.size()) break;
        char e = s_[pos_];
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i) {
            if (pos_ + i >= s_.size() || hexValue(s_[pos_ + i]) < 0)
              return bad("invalid \\u escape");
          }
          pos_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return bad("invalid escape");
        }
      }
      ++pos_;
    }
    return bad("unterminated string");
  }

  bool number(Node& out) {
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !isDigit(s_[pos_])) return bad("invalid value");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) return bad("invalid number");
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) return bad("invalid number");
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    out.kind = Node::Kind::Number;
    out.text.assign(s_.substr(start, pos_ - start));
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int maxDepth_;
  std::string error_;
};

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

uint32_t hex4(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) v = v * 16 + static_cast<uint32_t>(hexValue(c));
  return v;
}

void indent(std::string& out, int depth) {
  out.append(static_cast<size_t>(depth) * 4, ' ');
}

void write(const Node& node, Style style, std::string& out, std::vector<Piece>* pieces, int depth) {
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
  return Parser(text, maxDepth).document();
}

std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      out += raw[i];
      continue;
    }
    char e = raw[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        if (raw.size() - i < 5) {
          out += e;
          break;
        }
        uint32_t cp = hex4(raw.substr(i + 1, 4));
        i += 4;
        // A high surrogate followed by a low one makes one code point; a lone one becomes
        // U+FFFD, as the text would not be valid UTF-8 otherwise.
        if (cp >= 0xD800 && cp < 0xDC00 && raw.size() - i >= 7 && raw.substr(i + 1, 2) == "\\u") {
          uint32_t low = hex4(raw.substr(i + 3, 4));
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        appendUtf8(out, cp);
        break;
      }
      default:
        out += e;  // \" \\ \/
    }
  }
  return out;
}

void writeJson(const Node& node, Style style, std::string& out, std::vector<Piece>* pieces) {
  write(node, style, out, pieces, 0);
  if (style == Style::Pretty) out += '\n';
}

}  // namespace kelvo::sim
