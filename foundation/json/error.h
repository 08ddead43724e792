#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace cloud::json {

// A reader or writer failure. `line` 0 means the position is unknown (errors
// raised while reading an already parsed value carry none of their own).
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message, followed by " at line {} column {}" when the line is known.
  std::string text() const;
};

// One step from the root to the value that failed: an object key, a list
// index, or a step whose name is not known.
struct PathSegment {
  enum class Kind : unsigned char { Key, Index, Unknown };
  Kind kind = Kind::Unknown;
  std::string key;
  std::size_t index = 0;

  static PathSegment of_key(std::string_view k) { return {Kind::Key, std::string(k), 0}; }
  static PathSegment of_index(std::size_t i) { return {Kind::Index, {}, i}; }
  static PathSegment unknown() { return {}; }
  bool operator==(const PathSegment&) const = default;
};

struct Path {
  std::vector<PathSegment> segments;

  bool has_known_segment() const;
  // Keys joined by ".", indexes as "[i]", unknown steps as "?": "a.b[2].c".
  std::string to_string() const;
  bool operator==(const Path&) const = default;
};

// An error together with where in the document it happened.
struct PathError {
  Path path;
  Error error;

  // "{path}: {error text}" when the path has a known segment, else the error text.
  std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace cloud::json
