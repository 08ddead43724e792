#include "foundation/text/glob.h"

#include <algorithm>
#include <iterator>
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

// The ASCII members of git's POSIX classes. Git's own ctype decides them:
// "space" is tab, line feed, carriage return and blank only, and no byte
// above 0x7F belongs to any class.
struct PosixClass {
  std::string_view name;
  std::pair<char32_t, char32_t> ranges[4];
  std::size_t count;
};
constexpr PosixClass kPosixClasses[] = {
    {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}, 3},
    {"alpha", {{'A', 'Z'}, {'a', 'z'}}, 2},
    {"blank", {{'\t', '\t'}, {' ', ' '}}, 2},
    {"cntrl", {{0x00, 0x1F}, {0x7F, 0x7F}}, 2},
    {"digit", {{'0', '9'}}, 1},
    {"graph", {{0x21, 0x7E}}, 1},
    {"lower", {{'a', 'z'}}, 1},
    {"print", {{0x20, 0x7E}}, 1},
    {"punct", {{0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}}, 4},
    {"space", {{'\t', '\n'}, {'\r', '\r'}, {' ', ' '}}, 3},
    {"upper", {{'A', 'Z'}}, 1},
    {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}, 3},
};

class Parser {
 public:
  Parser(std::string_view p, Glob::Syntax syntax) : p_(p), git_(syntax == Glob::Syntax::Git) {}

  std::expected<Seq, std::string> parse() {
    Seq top;
    Seq* cur = &top;
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t alt = kNone;  // index in `top` of the open group
    std::size_t i = 0;
    while (i < p_.size()) {
      char c = p_[i];
      if (c == '*' && git_) {
        git_stars(*cur, i);
        continue;
      }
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
          if (git_) {
            auto cls = git_class(i);
            if (!cls) return std::unexpected(std::move(cls.error()));
            cur->push_back(unit_node(std::move(*cls)));
            continue;
          }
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
          if (git_) break;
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
          if (git_) break;
          if (alt == kNone) return std::unexpected("unopened alternate group; missing '{'");
          alt = kNone;
          cur = &top;
          ++i;
          continue;
        case '\\':
          if (i + 1 >= p_.size()) return std::unexpected("dangling '\\'");
          ++i;
          cur->push_back(literal(take(i)));
          continue;
        default:
          break;
      }
      cur->push_back(literal(take(i)));
    }
    if (alt != kNone) return std::unexpected("unclosed alternate group; missing '}'");
    return top;
  }

 private:
  bool at_component_start(std::size_t i) const { return i == 0 || p_[i - 1] == '/'; }
  bool at_component_end(std::size_t i) const { return i >= p_.size() || p_[i] == '/'; }

  char32_t byte(std::size_t i) const { return static_cast<unsigned char>(p_[i]); }
  char32_t take(std::size_t& i) const { return git_ ? byte(i++) : next_char(p_, i); }

  // A run of stars from i, as git reads it: two or more between slashes
  // (or the pattern's ends) span directories, anything else stops at "/".
  void git_stars(Seq& out, std::size_t& i) const {
    const std::size_t from = i;
    while (i < p_.size() && p_[i] == '*') ++i;
    if (i - from >= 2 && at_component_start(from)) {
      if (i == p_.size()) {
        out.push_back(star(Glob::Unit::Kind::Any));
        return;
      }
      if (p_[i] == '/') {
        out.push_back(any_directories());
        ++i;
        return;
      }
      // Before an escaped slash git spans directories but does not let
      // the slash match nothing.
      if (p_.substr(i, 2) == "\\/") {
        out.push_back(star(Glob::Unit::Kind::Any));
        return;
      }
    }
    out.push_back(star(Glob::Unit::Kind::AnyButSlash));
  }

  // A bracket from "[" at i, read the way git's wildmatch reads it: the
  // first member may be "]", a backslash escapes the next byte, "[:name:]"
  // adds a class, and the byte before "-" both stands for itself and opens
  // a range (so a reversed range holds its first byte alone).
  std::expected<Glob::Unit, std::string> git_class(std::size_t& i) {
    const std::size_t n = p_.size();
    const auto unclosed = [] {
      return std::unexpected<std::string>("unclosed character class; missing ']'");
    };
    Glob::Unit u;
    u.kind = Glob::Unit::Kind::Class;
    std::size_t j = i + 1;
    if (j < n && (p_[j] == '!' || p_[j] == '^')) {
      u.negated = true;
      ++j;
    }
    constexpr char32_t kNoLow = 0x100;
    char32_t low = kNoLow;  // the byte a following "-" starts a range at
    for (;;) {
      if (j >= n) return unclosed();
      const char32_t c = byte(j);
      if (c == '\\') {
        if (++j >= n) return unclosed();
        low = byte(j);
        u.ranges.emplace_back(low, low);
      } else if (c == '-' && low != kNoLow && j + 1 < n && p_[j + 1] != ']') {
        ++j;
        if (p_[j] == '\\' && ++j >= n) return unclosed();
        const char32_t hi = byte(j);
        if (low <= hi) u.ranges.emplace_back(low, hi);
        low = kNoLow;
      } else if (c == '[' && j + 1 < n && p_[j + 1] == ':') {
        const std::size_t name = j + 2;
        const std::size_t close = next_close(name);
        if (close == std::string_view::npos) return unclosed();
        if (close == name || p_[close - 1] != ':') {
          // No ":]" before the next "]": the "[" is an ordinary member.
          low = c;
          u.ranges.emplace_back(c, c);
        } else {
          const std::string_view cls = p_.substr(name, close - 1 - name);
          const auto* found = std::find_if(std::begin(kPosixClasses), std::end(kPosixClasses),
                                           [&](const PosixClass& k) { return k.name == cls; });
          if (found == std::end(kPosixClasses))
            return std::unexpected("unknown character class name '" + std::string(cls) + "'");
          u.ranges.insert(u.ranges.end(), found->ranges, found->ranges + found->count);
          low = kNoLow;
          j = close;
        }
      } else {
        low = c;
        u.ranges.emplace_back(c, c);
      }
      if (++j >= n) return unclosed();
      if (p_[j] == ']') {
        i = j + 1;
        return u;
      }
    }
  }

  // The first "]" at or after `from`. Positions asked for only grow during
  // a parse, so one scan serves a whole pattern ("[[:x[:x[:x...]" stays
  // linear).
  std::size_t next_close(std::size_t from) {
    if (!close_known_ || (close_ != std::string_view::npos && close_ < from)) {
      close_ = p_.find(']', from);
      close_known_ = true;
    }
    return close_;
  }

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
  bool git_;
  bool close_known_ = false;
  std::size_t close_ = 0;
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

std::expected<Glob, std::string> Glob::compile(std::string_view pattern, Syntax syntax) {
  auto items = Parser(pattern, syntax).parse();
  if (!items) return std::unexpected(std::move(items.error()));
  Glob g;
  g.bytes_ = syntax == Syntax::Git;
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
    const char32_t c = bytes_ ? static_cast<unsigned char>(path[i++]) : next_char(path, i);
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
