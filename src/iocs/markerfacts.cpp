// The required words and leading literal of a marker regex, read from its pattern text.
// They only let MatchMarker skip texts that cannot match, so whenever the pattern holds
// something this reader does not follow, it answers with no words and no lead.
#include <cctype>
#include <memory>
#include <optional>

#include "base/strings.h"
#include "iocs/iocs.h"

namespace qv::iocs {

namespace {

struct Node {
  enum Kind { Lit, Concat, Alt, Group, Repeat, Other } kind = Other;
  std::string lit;    // Lit: the characters
  bool ascii = true;  // Lit: every character is ASCII
  int min = 0;        // Repeat: fewest repetitions
  std::vector<std::unique_ptr<Node>> kids;
};
using NodePtr = std::unique_ptr<Node>;

NodePtr makeNode(Node::Kind k) {
  auto n = std::make_unique<Node>();
  n->kind = k;
  return n;
}

class Reader {
 public:
  explicit Reader(std::string_view p) : p_(p) {}

  std::optional<NodePtr> Read() {
    auto n = alternation();
    if (!n || pos_ != p_.size()) return std::nullopt;
    return n;
  }

 private:
  bool more() const { return pos_ < p_.size(); }
  char peek() const { return p_[pos_]; }

  NodePtr alternation() {
    std::vector<NodePtr> branches;
    auto first = concat();
    if (!first) return nullptr;
    branches.push_back(std::move(first));
    while (more() && peek() == '|') {
      ++pos_;
      auto b = concat();
      if (!b) return nullptr;
      branches.push_back(std::move(b));
    }
    if (branches.size() == 1) return std::move(branches[0]);
    auto alt = makeNode(Node::Alt);
    alt->kids = std::move(branches);
    return alt;
  }

  static void append(Node& concat, NodePtr n) {
    if (n->kind == Node::Concat) {
      for (auto& k : n->kids) append(concat, std::move(k));
      return;
    }
    if (n->kind == Node::Lit && !concat.kids.empty() && concat.kids.back()->kind == Node::Lit) {
      concat.kids.back()->lit += n->lit;
      concat.kids.back()->ascii = concat.kids.back()->ascii && n->ascii;
      return;
    }
    concat.kids.push_back(std::move(n));
  }

  NodePtr concat() {
    auto c = makeNode(Node::Concat);
    while (more() && peek() != '|' && peek() != ')') {
      bool empty = false;
      auto atom = this->atom(empty);
      if (!atom && !empty) return nullptr;
      if (empty) continue;
      auto rep = repeats(std::move(atom));
      if (!rep) return nullptr;
      append(*c, std::move(rep));
    }
    if (c->kids.size() == 1) return std::move(c->kids[0]);
    return c;
  }

  // Reads "{n}", "{n,}" or "{n,m}" at pos_; anything else is a literal "{".
  bool counted(int& min) {
    size_t i = pos_ + 1;
    size_t start = i;
    while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9') ++i;
    if (i == start || i - start > 4) return false;
    int n = std::stoi(std::string(p_.substr(start, i - start)));
    if (i < p_.size() && p_[i] == ',') {
      ++i;
      while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9') ++i;
    }
    if (i >= p_.size() || p_[i] != '}') return false;
    pos_ = i + 1;
    min = n;
    return true;
  }

  NodePtr repeats(NodePtr atom) {
    while (more()) {
      char c = peek();
      int min = 0;
      if (c == '*' || c == '?') {
        ++pos_;
      } else if (c == '+') {
        ++pos_;
        min = 1;
      } else if (c == '{') {
        if (!counted(min)) break;
      } else {
        break;
      }
      if (more() && peek() == '?') ++pos_;  // non-greedy form
      auto r = makeNode(Node::Repeat);
      r->min = min;
      r->kids.push_back(std::move(atom));
      atom = std::move(r);
    }
    return atom;
  }

  static NodePtr literal(std::string s) {
    auto n = makeNode(Node::Lit);
    for (char c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) n->ascii = false;
    }
    n->lit = std::move(s);
    return n;
  }

  // One atom. A group that only sets flags is no atom at all: empty is set.
  NodePtr atom(bool& empty) {
    char c = peek();
    switch (c) {
      case '(':
        return group(empty);
      case '[':
        return charClass() ? makeNode(Node::Other) : nullptr;
      case '.':
      case '^':
      case '$':
        ++pos_;
        return makeNode(Node::Other);
      case '\\':
        return escape();
      case '*':
      case '+':
      case '?':
        return nullptr;
      default:
        break;
    }
    size_t len = 1;
    auto b = static_cast<unsigned char>(c);
    if (b >= 0xF0) {
      len = 4;
    } else if (b >= 0xE0) {
      len = 3;
    } else if (b >= 0xC0) {
      len = 2;
    }
    if (pos_ + len > p_.size()) return nullptr;
    auto n = literal(std::string(p_.substr(pos_, len)));
    pos_ += len;
    return n;
  }

  NodePtr group(bool& empty) {
    ++pos_;  // "("
    bool capture = true;
    if (more() && peek() == '?') {
      ++pos_;
      if (more() && (peek() == 'P' || peek() == '<')) {
        size_t close = p_.find('>', pos_);
        if (close == std::string_view::npos) return nullptr;
        pos_ = close + 1;
      } else {
        capture = false;
        while (more() && peek() != ':' && peek() != ')') {
          char f = peek();
          if (f != 'i' && f != 'm' && f != 's' && f != 'U' && f != '-') return nullptr;
          ++pos_;
        }
        if (!more()) return nullptr;
        if (peek() == ')') {
          ++pos_;
          empty = true;
          return nullptr;
        }
        ++pos_;  // ":"
      }
    }
    auto inner = alternation();
    if (!inner || !more() || peek() != ')') return nullptr;
    ++pos_;
    if (!capture) return inner;
    auto g = makeNode(Node::Group);
    g->kids.push_back(std::move(inner));
    return g;
  }

  bool charClass() {
    ++pos_;  // "["
    if (more() && peek() == '^') ++pos_;
    if (more() && peek() == ']') ++pos_;
    while (more() && peek() != ']') {
      if (peek() == '\\') {
        pos_ += 2;
      } else if (peek() == '[' && pos_ + 1 < p_.size() && p_[pos_ + 1] == ':') {
        size_t close = p_.find(":]", pos_ + 2);
        pos_ = close == std::string_view::npos ? pos_ + 1 : close + 2;
      } else {
        ++pos_;
      }
    }
    if (!more()) return false;
    ++pos_;
    return true;
  }

  NodePtr escape() {
    if (pos_ + 1 >= p_.size()) return nullptr;
    char c = p_[pos_ + 1];
    pos_ += 2;
    switch (c) {
      case 'a':
        return literal("\a");
      case 'f':
        return literal("\f");
      case 't':
        return literal("\t");
      case 'n':
        return literal("\n");
      case 'r':
        return literal("\r");
      case 'v':
        return literal("\v");
      case 'p':
      case 'P':
        if (more() && peek() == '{') {
          size_t close = p_.find('}', pos_);
          if (close == std::string_view::npos) return nullptr;
          pos_ = close + 1;
        } else if (more()) {
          ++pos_;
        }
        return makeNode(Node::Other);
      case 'x': {
        // A code point given in hex; only ASCII ones become literal text.
        unsigned long v = 0;
        if (more() && peek() == '{') {
          size_t close = p_.find('}', pos_);
          if (close == std::string_view::npos || close == pos_ + 1 || close - pos_ > 9) {
            return nullptr;
          }
          v = std::stoul(std::string(p_.substr(pos_ + 1, close - pos_ - 1)), nullptr, 16);
          pos_ = close + 1;
        } else {
          if (pos_ + 2 > p_.size()) return nullptr;
          v = std::stoul(std::string(p_.substr(pos_, 2)), nullptr, 16);
          pos_ += 2;
        }
        if (v < 0x80) return literal(std::string(1, static_cast<char>(v)));
        auto n = literal("\x80");  // stands for a non-ASCII character
        return n;
      }
      default:
        break;
    }
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u) && c != '_') return literal(std::string(1, c));
    // Classes (\d \w \s ...), assertions (\b \A \z ...), octal, \C, \Q...\E.
    if (c == 'Q') return nullptr;
    if (c >= '0' && c <= '7') {
      while (more() && peek() >= '0' && peek() <= '7') ++pos_;
    }
    return makeNode(Node::Other);
  }

  std::string_view p_;
  size_t pos_ = 0;
};

void collectWords(const Node& n, std::vector<std::string>& out) {
  switch (n.kind) {
    case Node::Lit:
      if (n.ascii && !n.lit.empty()) {
        out.push_back(AsciiLower(n.lit));
      }
      break;
    case Node::Group:
    case Node::Concat:
      for (const auto& k : n.kids) collectWords(*k, out);
      break;
    case Node::Repeat:
      if (n.min >= 1) collectWords(*n.kids[0], out);
      break;
    default:
      break;
  }
}

}  // namespace

MarkerFacts markerFacts(std::string_view pattern) {
  MarkerFacts f;
  std::optional<NodePtr> tree;
  try {
    tree = Reader(pattern).Read();
  } catch (const std::exception&) {
    // A number this reader cannot convert: give up on the fast path for this pattern.
  }
  if (!tree) return f;
  collectWords(**tree, f.words);
  const Node& top = **tree;
  if (top.kind == Node::Concat && !top.kids.empty() && top.kids[0]->kind == Node::Lit) {
    std::vector<std::string> first;
    collectWords(*top.kids[0], first);
    if (first.size() == 1) f.lead = first[0];
  }
  return f;
}

}  // namespace qv::iocs
