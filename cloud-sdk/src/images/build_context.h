#pragma once
// Which files of a local build-context directory are shipped, and under which
// names: the ".dockerignore" rules, a walk that keeps regular files and lists
// symbolic links apart (they are never shipped or followed), the re-check of
// each kept file, and the names of files the caller gives as bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/fs/tree_root.h"
#include "foundation/text/glob.h"
#include "images/build_error.h"

namespace cloud::sdk {

// One regular file found by the walk.
struct BuildContextEntry {
  std::string local_path;     // the directory joined with the file's path below it, exact bytes
  std::string relative_path;  // "/"-joined, each component as lossy UTF-8
  std::string below;          // the file's path below the directory, exact bytes
};

struct BuildContextFile {
  BuildContextEntry entry;
  std::uint64_t size = 0;  // as the re-check read it
};

// A file of the context given as bytes instead of read from the directory.
struct InMemoryContextFile {
  std::string path;
  std::string contents;
  std::uint32_t mode = 0;  // only the low 9 bits are used
};

// The compiled rules of one ".dockerignore", in file order.
class ContextIgnoreMatcher {
 public:
  struct Pattern {
    text::Glob glob;
    bool negated = false;
    bool directory_only = false;
  };

  // The rules of `context_dir`'s ".dockerignore"; none when there is no such
  // regular file. Every bad line is reported in one "failed to parse" error.
  static BuildResult<std::optional<ContextIgnoreMatcher>> load(std::string_view context_dir);
  // Compiles rule lines as they would appear in the file, "file_name"
  // standing for the file in messages.
  static BuildResult<ContextIgnoreMatcher> compile(std::string_view contents,
                                                   std::string_view file_name);

  // `relative` is the candidate's path below the context directory (bytes).
  bool ignores(std::string_view relative, bool is_dir) const;

 private:
  std::vector<Pattern> patterns_;
};

struct BuildContextWalk {
  std::vector<BuildContextEntry> entries;
  std::vector<std::string> skipped_symlinks;  // paths below the directory, lossy UTF-8
  std::shared_ptr<const fs::TreeRoot> root;   // the directory walked; none when none was
};

struct CollectedBuildContext {
  std::vector<BuildContextFile> files;
  std::vector<std::string> skipped_symlinks;
  std::shared_ptr<const fs::TreeRoot> root;
};

// Opens `below` (a path below the walked directory) from the walk's root with
// no link followed on the way, so that a directory swapped for a link since
// the walk cannot lead out of it.
BuildResult<fs::UniqueFd> open_context_file(const fs::TreeRoot& root, std::string_view below,
                                            int flags);

// Normalises an in-memory file's name: relative, no "." or ".." component,
// UTF-8, not empty; empty and "." components are dropped.
BuildResult<std::string> validate_build_context_path(std::string_view path);

// Loads the rules and walks the whole directory, depth first in listing
// order. Two files whose archive names coincide (after the lossy conversion)
// fail instead of one hiding the other.
BuildResult<BuildContextWalk> load_dockerignore_and_walk(std::string_view context_dir);

// The walk, then every entry looked at again (without following links).
BuildResult<CollectedBuildContext> collect_build_context_files(std::string_view context_dir);

// The normalised name of `file`, refused when a collected file already has it.
BuildResult<std::string> merge_in_memory_context_file(
    const InMemoryContextFile& file, const std::unordered_set<std::string>& disk_paths,
    std::string_view context_dir);

// Whether the walk leaves `path` (below `context_dir`) out.
bool is_context_path_ignored(std::string_view context_dir, std::string_view path, bool is_dir,
                             const std::optional<ContextIgnoreMatcher>& matcher);

}  // namespace cloud::sdk
