// CloudApiClient's git repository methods. Each body converts its arguments
// in signature order, copies the object's artifact-storage client, and hands
// one attempt to the blocking path under the "artifact storage request"
// label; git_repo_url is formatted in place and artifact_storage_project_id
// runs once with the interpreter lock held.
#include "api_client/git.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api_client/state.h"
#include "artifact_storage/git_operations.h"
#include "artifact_storage/repo_request.h"
#include "bridge/results.h"
#include "bridge/sdk_paths.h"
#include "api_client/storage_calls.h"

namespace cloud::py::git_methods {
namespace {

using storage_calls::call;
using storage_calls::storage_of;
using storage_calls::texts;

// The two converters match the attempt's result type: a string becomes a str, and std::monostate,
// the result of an attempt with nothing to report, becomes None.
PyObject* to_py_str(std::string s) { return py_str(s); }
PyObject* to_py_none(std::monostate) { return py_none(); }

// The methods of (project_id, repo) whose attempt takes nothing else.
template <class Op, class ToPython>
PyObject* project_and_repo(PyObject* self, const Bound& a, Op op, ToPython to_python) {
  // op may be a plain SDK function or a lambda, and it is copied into the attempt with the two
  // texts. Passing to_python separately lets the same helper serve methods that return a str and
  // methods that return None.
  std::string v[2];
  if (!texts(a, {"project_id", "repo"}, v)) return nullptr;
  return call([c = storage_of(self), p = v[0], r = v[1], op] { return op(c, p, r); }, to_python);
}

}  // namespace

// Takes no Python arguments, hence the unnamed parameter, and so has no conversion that could fail
// before the call.
PyObject* artifact_storage_project_id(PyObject* self, const Bound&) {
  return sdk_blocking_call_once(
      ExcType::Api, [c = storage_of(self)] { return sdk::artifact_storage_project_id(c); },
      &to_py_str);
}

PyObject* git_repo_url(PyObject* self, const Bound& a) {
  std::string v[2];
  if (!texts(a, {"project_id", "repo"}, v)) return nullptr;
  // No attempt is built, so the storage client is used by reference for the length of this call
  // and not captured.
  return py_str(sdk::format_git_repo_url(storage_of(self), v[0], v[1]));
}

PyObject* create_git_repo(PyObject* self, const Bound& a) {
  std::string v[2];
  if (!texts(a, {"project_id", "repo"}, v)) return nullptr;
  // The index follows the two texts at 0 and 1. A failed conversion returns here; a converted
  // value, present or not, is handed on unchanged for the SDK to interpret.
  auto branch = to_optional_text(a[2], "default_branch");
  if (!branch) return nullptr;
  return call([c = storage_of(self), p = v[0], r = v[1], b = *branch] {
    return sdk::git_create_repo_json(c, p, r, b);
  }, &to_py_str);
}

PyObject* list_git_repos(PyObject* self, const Bound& a) {
  auto project = to_text(a[0], "project_id");
  if (!project) return nullptr;
  return call([c = storage_of(self), p = *project] { return sdk::git_list_repos_json(c, p); },
              &to_py_str);
}

PyObject* delete_git_repo(PyObject* self, const Bound& a) {
  return project_and_repo(self, a, &sdk::git_delete_repo, &to_py_none);
}

PyObject* fork_git_repo(PyObject* self, const Bound& a) {
  std::string v[3];
  if (!texts(a, {"project_id", "repo", "base_repo"}, v)) return nullptr;
  return call([c = storage_of(self), p = v[0], r = v[1], b = v[2]] {
    return sdk::git_fork_repo_json(c, p, r, b);
  }, &to_py_str);
}

PyObject* archive_git_repo(PyObject* self, const Bound& a) {
  // Archiving and restoring are the same status call and differ only in the word sent, "readonly"
  // here and "active" in restore_git_repo. The lambda adds that fourth argument, because
  // project_and_repo calls its op with three.
  return project_and_repo(
      self, a, [](auto c, auto p, auto r) { return sdk::git_set_repo_status(c, p, r, "readonly"); },
      &to_py_none);
}

PyObject* restore_git_repo(PyObject* self, const Bound& a) {
  return project_and_repo(
      self, a, [](auto c, auto p, auto r) { return sdk::git_set_repo_status(c, p, r, "active"); },
      &to_py_none);
}

PyObject* git_repo_info(PyObject* self, const Bound& a) {
  return project_and_repo(self, a, &sdk::git_repo_info_json, &to_py_str);
}

PyObject* list_git_branches(PyObject* self, const Bound& a) {
  return project_and_repo(self, a, &sdk::git_list_branches_json, &to_py_str);
}

PyObject* list_git_refs(PyObject* self, const Bound& a) {
  return project_and_repo(self, a, &sdk::git_list_refs_json, &to_py_str);
}

PyObject* delete_git_branch(PyObject* self, const Bound& a) {
  std::string v[3];
  if (!texts(a, {"project_id", "repo", "branch"}, v)) return nullptr;
  return call([c = storage_of(self), p = v[0], r = v[1], b = v[2]] {
    return sdk::git_delete_branch(c, p, r, b);
  }, &to_py_none);
}

PyObject* list_git_operations(PyObject* self, const Bound& a) {
  return project_and_repo(self, a, &sdk::git_list_operations_json, &to_py_str);
}

PyObject* git_credential(PyObject* self, const Bound& a) {
  // The arguments are converted one by one because texts handles only required ones, and repo is
  // optional here. The project is still converted first, so its error wins when both are bad.
  auto project = to_text(a[0], "project_id");
  if (!project) return nullptr;
  auto repo = to_optional_text(a[1], "repo");
  if (!repo) return nullptr;
  return call([c = storage_of(self), p = *project, r = *repo] {
    return sdk::git_credential_json(c, p, r);
  }, &to_py_str);
}

PyObject* git_commit_status(PyObject* self, const Bound& a) {
  std::string v[3];
  if (!texts(a, {"project_id", "repo", "job_id"}, v)) return nullptr;
  return call([c = storage_of(self), p = v[0], r = v[1], j = v[2]] {
    return sdk::git_commit_status_json(c, p, r, j);
  }, &to_py_str);
}

PyObject* push_git_worktree(PyObject* self, const Bound& a) {
  std::string v[5];
  if (!texts(a, {"project_id", "repo", "root", "branch", "message"}, v)) return nullptr;
  // The five required texts fill 0 to 4, so expect_oid is at 5. It is converted before the attempt
  // is built, and a bad value therefore stops the push before any of it is sent.
  auto expect = to_optional_text(a[5], "expect_oid");
  if (!expect) return nullptr;
  return call([c = storage_of(self), p = v[0], r = v[1], root = v[2], b = v[3], m = v[4],
               e = *expect] { return sdk::git_push_worktree_json(c, p, r, root, b, m, e); },
              &to_py_str);
}

// Gathers the options into one MergeArgs, which the attempt then owns. Positions are 0 to 3 for
// the texts, 4 to 6 for the flags, 7 for message and 8 for base.
PyObject* merge_git_repo(PyObject* self, const Bound& a) {
  std::string v[4];
  if (!texts(a, {"project_id", "repo", "ours", "theirs"}, v)) return nullptr;
  sdk::MergeArgs m;
  m.ours = v[2];
  m.theirs = v[3];
  // These pointers refer to fields of the local m, so m must not be moved until the loop is done.
  // The order must match flag_names and the order of the arguments.
  bool* flags[] = {&m.preflight, &m.deep, &m.materialize};
  const char* flag_names[] = {"preflight", "deep", "materialize"};
  for (std::size_t i = 0; i < 3; ++i) {
    // A flag that was not given is skipped, so the field keeps the value MergeArgs starts with.
    // With i = 1, for example, argument 5 is looked at, and if given it is converted under the
    // name "deep" and stored in m.deep.
    if (!a.given(4 + i)) continue;
    auto f = to_bool(a[4 + i], flag_names[i]);
    if (!f) return nullptr;
    *flags[i] = *f;
  }
  auto message = to_optional_text(a[7], "message");
  if (!message) return nullptr;
  auto base = to_optional_text(a[8], "base");
  if (!base) return nullptr;
  m.message = std::move(*message);
  m.base = std::move(*base);
  // The local m is moved into the capture, its last use. The lambda is not mutable, so it passes
  // its own m as const, and the options are still whole if the attempt runs again.
  return call([c = storage_of(self), p = v[0], r = v[1], m = std::move(m)] {
    return sdk::git_merge_json(c, p, r, m);
  }, &to_py_str);
}

PyObject* git_commit_conflicts(PyObject* self, const Bound& a) {
  std::string v[3];
  if (!texts(a, {"project_id", "repo", "commit"}, v)) return nullptr;
  return call([c = storage_of(self), p = v[0], r = v[1], k = v[2]] {
    return sdk::git_commit_conflicts_json(c, p, r, k);
  }, &to_py_str);
}

}  // namespace cloud::py::git_methods
