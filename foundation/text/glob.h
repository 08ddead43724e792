// Glob patterns matched against "/"-separated paths: "*" and "?" stop at
// "/", "**" as a whole component spans directories, "[...]" classes, "{a,b}"
// alternatives and backslash escapes. Matching runs a compiled automaton over
// the path's characters, so its time is linear in the path for any pattern.
//
// Syntax::Git reads patterns as git's wildmatch does instead: one byte per
// step (so "?" is one byte of a UTF-8 sequence), no braces, any run of two or
// more stars between slashes spans directories, and brackets hold POSIX
// classes ("[[:digit:]]"), "!" or "^" negation and backslash escapes. A
// bracket git cannot parse (unclosed, or an unknown class name) is an error,
// which git's readers treat as a pattern that matches nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace cloud::text {

class Glob {
 public:
  enum class Syntax : std::uint8_t { Standard, Git };

  // Compiles `pattern`; the error is a short description of the fault
  // (a dangling escape, an unbalanced or nested brace group, a reversed range;
  // for Git, a malformed bracket).
  static std::expected<Glob, std::string> compile(std::string_view pattern,
                                                  Syntax syntax = Syntax::Standard);

  // True when the whole of `path` (bytes; invalid UTF-8 compares bytewise)
  // matches.
  bool matches(std::string_view path) const;

  struct Unit;
  struct State;

 private:
  std::vector<State> states_;
  int start_ = -1;
  bool bytes_ = false;  // steps over single bytes rather than UTF-8 characters
};

struct Glob::Unit {
  // What one character step accepts.
  enum class Kind : std::uint8_t { Literal, AnyButSlash, Any, Class } kind = Kind::Literal;
  char32_t literal = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

struct Glob::State {
  enum class Kind : std::uint8_t { Step, Split, Match } kind = Kind::Match;
  Unit unit;
  int out = -1;
  int out2 = -1;
};

}  // namespace cloud::text
