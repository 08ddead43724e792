/*
 * Declares the git method bodies from a single name list, so they all share one signature. Other
 * code can expand the same list with its own macro, and a name added here also needs a definition
 * in the source file.
 */
#pragma once
// Bodies of CloudApiClient's git repository methods (git.cpp).
#include <Python.h>

#include "bridge/args.h"

namespace cloud::py::git_methods {

#define CLOUD_API_GIT_METHODS(X) \
  X(artifact_storage_project_id) \
  X(git_repo_url)                \
  X(create_git_repo)             \
  X(list_git_repos)              \
  X(delete_git_repo)             \
  X(fork_git_repo)               \
  X(archive_git_repo)            \
  X(restore_git_repo)            \
  X(git_repo_info)               \
  X(list_git_branches)           \
  X(list_git_refs)               \
  X(delete_git_branch)           \
  X(list_git_operations)         \
  X(git_credential)              \
  X(git_commit_status)           \
  X(push_git_worktree)           \
  X(merge_git_repo)              \
  X(git_commit_conflicts)

// The macro lives only for the next line: git_repo_url, for example, becomes PyObject*
// git_repo_url(PyObject* self, const Bound& args).
#define CLOUD_API_DECLARE(name) PyObject* name(PyObject* self, const Bound& args);
CLOUD_API_GIT_METHODS(CLOUD_API_DECLARE)
#undef CLOUD_API_DECLARE

}  // namespace cloud::py::git_methods
