// Git's ignore patterns (gitignore(5)): one list of patterns read from one
// file, matched against "/"-separated paths relative to the list's base
// directory. Patterns are glob.h's in its Git syntax (git's wildmatch).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/glob.h"

namespace cloud::text {

class GitignoreList {
 public:
  // `base` is the directory the file applies to, relative to the paths that
  // will be matched ("" for their root, else "a/b" without slashes at either
  // end). Lines that cannot be compiled are dropped.
  static GitignoreList parse(std::string_view contents, std::string base);

  // The verdict of the last pattern that matches `path` (relative to the
  // same root as `base`): true ignored, false re-included by "!", none when
  // no pattern matches or the path is not below `base`.
  std::optional<bool> match(std::string_view path, bool is_dir) const;

  bool empty() const noexcept { return patterns_.empty(); }

 private:
  struct Pattern {
    Glob glob;
    bool negated = false;
    bool dir_only = false;
    bool basename_only = false;  // no "/" but a trailing one: matches the last component
  };
  std::string base_;
  std::vector<Pattern> patterns_;
};

}  // namespace cloud::text
