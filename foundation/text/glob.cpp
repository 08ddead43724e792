#include "foundation/text/glob.h"

#include <memory>
#include <optional>

#include "foundation/text/utf8.h"

namespace cloud::text {

namespace {

// Bytes that are not valid UTF-8 become characters of their own above the
// Unicode range, so they only ever match themselves or a wildcard.
constexpr char32_t kRawByteBase = 0x110000;

char32_t next_char(std::string_view s, std::size_t& i) {
  std::size_t at = i;
  if (auto cp = decode_utf8(s, at)) {
    i = at;
    return *cp;
  }
  return kRawByteBase + static_cast<unsigned char>(s[i++]);
}

struct Node;
using Seq = std::vector<Node>;

struct Node {
  enum class Kind { Unit, Star, Optional, Alt } kind;
  Glob::Unit unit;          // Unit; the repeated unit of Star
  std::vector<Seq> parts;   // Optional: one sequence; Alt: the alternatives
};

Node unit_node(Glob::Unit u) { return Node{Node::Kind::Unit, std::move(u), {}}; }
Node literal(char32_t c) {
  Glob::Unit u;
  u.literal = c;
  return unit_node(std::move(u));
}
Node star(Glob::Unit::Kind k) {
  Glob::Unit u;
  u.kind = k;
  return Node{Node::Kind::Star, std::move(u), {}};
}
// "(anything/)?": zero or more whole directories.
Node any_directories() {
  return Node{Node::Kind::Optional, {}, {Seq{star(Glob::Unit::Kind::Any), literal('/')}}};
}

class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  std::expected<Seq, std::string> parse() {
    Seq top;
    Seq* cur = &top;
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t alt = kNone;  // index in `top` of the open group
    std::size_t i = 0;
    while (i < p_.size()) {
      char c = p_[i];
      if (c == '*' && alt == kNone && at_component_start(i) && at_component_end(i + 2) &&
          p_.substr(i, 2) == "**") {
        if (i + 2 >= p_.size()) {
          cur->push_back(star(Glob::Unit::Kind::Any));
          i += 2;
        } else {
          cur->push_back(any_directories());
          i += 3;
        }
        continue;
      }
      switch (c) {
        case '*':
          while (i < p_.size() && p_[i] == '*') ++i;
          cur->push_back(star(Glob::Unit::Kind::AnyButSlash));
          continue;
        case '?': {
          Glob::Unit u;
          u.kind = Glob::Unit::Kind::AnyButSlash;
          cur->push_back(unit_node(std::move(u)));
          ++i;
          continue;
        }
        case '[': {
          auto cls = parse_class(i);
          if (!cls) return std::unexpected(std::move(cls.error()));
          if (*cls) {
            cur->push_back(unit_node(std::move(**cls)));
          } else {
            cur->push_back(literal('['));
            ++i;
          }
          continue;
        }
        case '{':
          if (alt != kNone) return std::unexpected("nested alternate groups are not allowed");
          top.push_back(Node{Node::Kind::Alt, {}, {Seq{}}});
          alt = top.size() - 1;
          cur = &top[alt].parts.back();
          ++i;
          continue;
        case ',':
          if (alt != kNone) {
            top[alt].parts.emplace_back();
            cur = &top[alt].parts.back();
            ++i;
            continue;
          }
          break;
        case '}':
          if (alt == kNone) return std::unexpected("unopened alternate group; missing '{'");
          alt = kNone;
          cur = &top;
          ++i;
          continue;
        case '\\':
          if (i + 1 >= p_.size()) return std::unexpected("dangling '\\'");
          ++i;
          cur->push_back(literal(next_char(p_, i)));
          continue;
        default:
          break;
      }
      cur->push_back(literal(next_char(p_, i)));
    }
    if (alt != kNone) return std::unexpected("unclosed alternate group; missing '}'");
    return top;
  }

 private:
  bool at_component_start(std::size_t i) const { return i == 0 || p_[i - 1] == '/'; }
  bool at_component_end(std::size_t i) const { return i >= p_.size() || p_[i] == '/'; }

  // A class from "[" at i; none when no "]" closes it (then "[" is literal).
  std::expected<std::optional<Glob::Unit>, std::string> parse_class(std::size_t& i) {
    std::size_t j = i + 1;
    Glob::Unit u;
    u.kind = Glob::Unit::Kind::Class;
    if (j < p_.size() && (p_[j] == '!' || p_[j] == '^')) {
      u.negated = true;
      ++j;
    }
    bool first = true;
    while (j < p_.size()) {
      if (p_[j] == ']' && !first) {
        i = j + 1;
        return u;
      }
      first = false;
      char32_t lo = next_char(p_, j);
      char32_t hi = lo;
      if (j + 1 < p_.size() && p_[j] == '-' && p_[j + 1] != ']') {
        ++j;
        hi = next_char(p_, j);
        if (hi < lo) {
          std::string a, b;
          append_char(a, lo);
          append_char(b, hi);
          return std::unexpected("invalid range; '" + a + "' > '" + b + "'");
        }
      }
      u.ranges.emplace_back(lo, hi);
    }
    return std::optional<Glob::Unit>{};
  }

  static void append_char(std::string& out, char32_t c) {
    if (c >= kRawByteBase)
      out += static_cast<char>(c - kRawByteBase);
    else
      append_utf8(out, c);
  }

  std::string_view p_;
};

bool accepts(const Glob::Unit& u, char32_t c) {
  switch (u.kind) {
    case Glob::Unit::Kind::Literal: return c == u.literal;
    case Glob::Unit::Kind::AnyButSlash: return c != '/';
    case Glob::Unit::Kind::Any: return true;
    case Glob::Unit::Kind::Class: {
      if (c == '/') return false;
      bool in = false;
      for (auto [lo, hi] : u.ranges)
        if (c >= lo && c <= hi) in = true;
      return in != u.negated;
    }
  }
  return false;
}

// Builds the automaton back to front: each piece is compiled knowing the
// state that follows it.
class Builder {
 public:
  explicit Builder(std::vector<Glob::State>& states) : s_(states) {}

  int seq(const Seq& items, int next) {
    for (auto it = items.rbegin(); it != items.rend(); ++it) next = node(*it, next);
    return next;
  }

 private:
  int add(Glob::State st) {
    s_.push_back(std::move(st));
    return static_cast<int>(s_.size() - 1);
  }

  int node(const Node& n, int next) {
    switch (n.kind) {
      case Node::Kind::Unit:
        return add({Glob::State::Kind::Step, n.unit, next, -1});
      case Node::Kind::Star: {
        int split = add({Glob::State::Kind::Split, {}, -1, next});
        int step = add({Glob::State::Kind::Step, n.unit, split, -1});
        s_[split].out = step;
        return split;
      }
      case Node::Kind::Optional:
        return add({Glob::State::Kind::Split, {}, seq(n.parts[0], next), next});
      case Node::Kind::Alt: {
        int start = seq(n.parts.back(), next);
        for (std::size_t k = n.parts.size() - 1; k-- > 0;)
          start = add({Glob::State::Kind::Split, {}, seq(n.parts[k], next), start});
        return start;
      }
    }
    return next;
  }

  std::vector<Glob::State>& s_;
};

}  // namespace

std::expected<Glob, std::string> Glob::compile(std::string_view pattern) {
  auto items = Parser(pattern).parse();
  if (!items) return std::unexpected(std::move(items.error()));
  Glob g;
  g.states_.push_back({State::Kind::Match, {}, -1, -1});
  g.start_ = Builder(g.states_).seq(*items, 0);
  return g;
}

bool Glob::matches(std::string_view path) const {
  const std::size_t n = states_.size();
  std::vector<int> current, next;
  std::vector<std::size_t> mark(n, static_cast<std::size_t>(-1));
  std::vector<int> stack;
  std::size_t generation = 0;
  auto add = [&](std::vector<int>& set, int s) {
    stack.push_back(s);
    while (!stack.empty()) {
      int t = stack.back();
      stack.pop_back();
      if (t < 0 || mark[t] == generation) continue;
      mark[t] = generation;
      if (states_[t].kind == State::Kind::Split) {
        stack.push_back(states_[t].out2);
        stack.push_back(states_[t].out);
      } else {
        set.push_back(t);
      }
    }
  };
  add(current, start_);
  std::size_t i = 0;
  while (i < path.size() && !current.empty()) {
    char32_t c = next_char(path, i);
    ++generation;
    next.clear();
    for (int s : current)
      if (states_[s].kind == State::Kind::Step && accepts(states_[s].unit, c))
        add(next, states_[s].out);
    current.swap(next);
  }
  if (i < path.size()) return false;
  for (int s : current)
    if (states_[s].kind == State::Kind::Match) return true;
  return false;
}

}  // namespace cloud::text
