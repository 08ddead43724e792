#pragma once
// The entries of a local git worktree as a push takes them: every regular
// file and symbolic link that git would track there, depth first in bytewise
// name order, with the ignore rules of git (.gitignore files at every level,
// the info/exclude of a .git directory met on the way, the user's global
// excludes file). ".git" entries are left out; links are never followed.

#include <string>
#include <vector>

#include "artifact_storage/ingest/push_types.h"
#include "core/client_error.h"

namespace cloud::sdk {

// Appends to `entries` in walk order. A root holding NUL is refused; a path
// that cannot be walked is a Client error
// "{path}: IO error for operation on {path}: {error}"; an entry
// that cannot be inspected is Io. Two local names that become one repository
// path after their conversion to UTF-8 are a Client error, never one silently
// replacing the other.
Result<void> collect_worktree_entries(const std::string& root, std::vector<PushFile>& entries);

// The user's global excludes file: core.excludesFile of the user's git
// configuration, else $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore.
// Empty when none can be named.
std::string global_git_excludes_path();

}  // namespace cloud::sdk
