/*
 * Turns JSON failures into one line of text, joining message, position and path.
 */
#include "foundation/json/error.h"

namespace cloud::json {

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool Path::has_known_segment() const {
  for (const auto& s : segments)
    if (s.kind != PathSegment::Kind::Unknown) return true;
  return false;
}

std::string Path::to_string() const {
  std::string out;
  bool first = true;
  for (const auto& s : segments) {
    if (s.kind == PathSegment::Kind::Index) {
      out += '[';
      out += std::to_string(s.index);
      out += ']';
    } else {
      // The dot belongs before a name, not before an index: a, 2, c gives "a[2].c".
      if (!first) out += '.';
      if (s.kind == PathSegment::Kind::Key)
        out += s.key;
      else
        out += '?';
    }
    first = false;
  }
  return out;
}

std::string PathError::text() const {
  // A path like "?.?" would tell the user nothing, so the error stands alone.
  if (!path.has_known_segment()) return error.text();
  return path.to_string() + ": " + error.text();
}

}  // namespace cloud::json
