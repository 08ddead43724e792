// CloudApiClient's native filesystem methods. Each body converts its
// arguments in signature order, runs its checks that need no network, copies
// the object's artifact-storage client and hands one attempt to the blocking
// path under the "artifact storage request" label. The two pushes run their
// attempt once with the interpreter lock held: nothing they wait for on the
// runtime needs it.
#include "api_client/filesystems.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_client/state.h"
#include "artifact_storage/filesystem_operations.h"
#include "bridge/results.h"
#include "bridge/sdk_paths.h"
#include "api_client/storage_calls.h"

namespace cloud::py::filesystem_methods {
namespace {

using storage_calls::call;
using storage_calls::storage_of;
using storage_calls::texts;

// Both texts are passed to check_native_main_head beside the name under test: this one by the
// status query, the next by both push methods.
constexpr const char* kStatusHead = "native filesystem status must target the main head";
constexpr const char* kWritesHead = "native filesystem writes must target the main head";

// The two converters give each result type one plain function whose address can be handed to the
// blocking path. The bytes form moves its string on, so the content of a file is not copied again
// on the way in.
PyObject* to_py_str(std::string s) { return py_str(s); }
PyObject* to_py_bytes(std::string b) { return py_bytes_consuming(std::move(b)); }

// A check that fails as the class's exception before anything is sent.
bool passes(sdk::Result<void> check) {
  // Callers run this after all their arguments are converted, so an argument of the wrong type is
  // reported ahead of a failed check.
  if (check) return true;
  // The exception is set here, so a caller that gets false returns nullptr at once and must not
  // raise a second one.
  raise(lazy_client_error(ExcType::Api, check.error()));
  return false;
}

// Makes a new flag, initially false, for one Python call. The attempt's lambda keeps the shared
// pointer, so if the lambda runs again it passes the same flag, and what an earlier run stored
// there is still visible. Creating the flag inside the lambda would lose that.
sdk::LostResponseFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

// A sequence of (str, str) tuples.
Conv<std::vector<std::pair<std::string, std::string>>> to_text_pairs(PyObject* o,
                                                                     const char* name) {
  // Pairs are appended as they are visited and nothing is merged, so duplicates stay. An empty
  // sequence gives an empty vector, which is not an error.
  std::vector<std::pair<std::string, std::string>> out;
  auto done = for_each_sequence_item(
      o, name, "a str cannot be extracted as a sequence of (str, str) tuples",
      [&](PyObject* item) {
        // This has to come first: PyTuple_GET_ITEM checks neither the type nor the length, so
        // reading items 0 and 1 is only valid once the item is known to be a tuple of two.
        if (!check_tuple_item(item, 2, name)) return false;
        auto first = to_text(PyTuple_GET_ITEM(item, 0), name);
        if (!first) return false;
        auto second = to_text(PyTuple_GET_ITEM(item, 1), name);
        if (!second) return false;
        out.emplace_back(std::move(*first), std::move(*second));
        return true;
      });
  // One bad item fails the whole conversion; the pairs gathered before it are dropped with the
  // local vector.
  if (!done) return std::unexpected(done.error());
  return out;
}

// A sequence of (path, content) tuples, content bytes-like; the bytes are
// copied once, into the write that carries them to the upload.
Conv<std::vector<sdk::NativePublishSource>> to_byte_writes(PyObject* o) {
  constexpr const char* kName = "files";
  std::vector<sdk::NativePublishSource> out;
  auto done = for_each_sequence_item(
      o, kName, "a str cannot be extracted as a sequence of (path, content) tuples",
      [&](PyObject* item) {
        // Same precondition as in to_text_pairs: the unchecked item reads below rely on a tuple of
        // two.
        if (!check_tuple_item(item, 2, kName)) return false;
        auto path = to_text(PyTuple_GET_ITEM(item, 0), kName);
        if (!path) return false;
        auto content = to_byte_string(PyTuple_GET_ITEM(item, 1), kName);
        if (!content) return false;
        // The content sits behind a shared pointer to a const string, so copying the source later
        // copies a pointer and not the bytes, and no holder can alter them through it.
        out.push_back({std::move(*path),
                       std::make_shared<const std::string>(std::move(*content))});
        return true;
      });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Builds sources that carry a local name in place of content. Nothing is opened or read here, so a
// local file that does not exist is not noticed by this conversion. The pairs are checked by
// to_text_pairs, and each becomes one source in the same order.
Conv<std::vector<sdk::NativePublishSource>> to_path_writes(PyObject* o) {
  auto pairs = to_text_pairs(o, "files");
  if (!pairs) return std::unexpected(pairs.error());
  std::vector<sdk::NativePublishSource> out;
  out.reserve(pairs->size());
  // The loop binds by reference so that both strings can be moved out of the pairs, which are not
  // used again.
  for (auto& [path, local] : *pairs)
    out.push_back({std::move(path), sdk::NativeLocalContent{std::move(local)}});
  return out;
}

// Shared tail of the two push methods: op is the SDK function, and the push is owned by the lambda
// from here on.
template <class Op>
PyObject* push_once(PyObject* self, sdk::FilesystemPush push, Op op) {
  return sdk_blocking_call_once(
      ExcType::Api,
      [c = storage_of(self), p = std::move(push), op]() mutable { return op(c, std::move(p)); },
      &to_py_str);
}

}  // namespace

PyObject* create_filesystem(PyObject* self, const Bound& a) {
  std::string v[2];
  // On false the Python error is already set and nothing has been sent; the other methods here
  // rely on the same rule.
  if (!texts(a, {"project_id", "name"}, v)) return nullptr;
  // The captures are copies, so the attempt does not depend on v or on the Python arguments. The
  // flag is made once, when the lambda is built.
  return call([c = storage_of(self), p = v[0], n = v[1], lost = fresh_flag()] {
    return sdk::api_client_create_filesystem(c, p, n, lost);
  }, &to_py_str);
}

PyObject* fork_filesystem(PyObject* self, const Bound& a) {
  std::string v[3];
  if (!texts(a, {"project_id", "name", "base"}, v)) return nullptr;
  // texts has consumed arguments 0 to 2, so the optional one is at 3. The test below asks only
  // whether the conversion worked; the value inside is passed on as it is.
  auto snapshot = to_optional_text(a[3], "snapshot");
  if (!snapshot) return nullptr;
  return call([c = storage_of(self), p = v[0], n = v[1], b = v[2], s = *snapshot] {
    return sdk::api_client_fork_filesystem(c, p, n, b, s);
  }, &to_py_str);
}

PyObject* list_filesystems(PyObject* self, const Bound& a) {
  auto project = to_text(a[0], "project_id");
  if (!project) return nullptr;
  return call([c = storage_of(self), p = *project] {
    return sdk::api_client_list_filesystems(c, p);
  }, &to_py_str);
}

PyObject* filesystem_meta(PyObject* self, const Bound& a) {
  std::string v[2];
  if (!texts(a, {"project_id", "name"}, v)) return nullptr;
  return call([c = storage_of(self), p = v[0], n = v[1]] {
    return sdk::api_client_filesystem_meta(c, p, n);
  }, &to_py_str);
}

PyObject* delete_filesystem(PyObject* self, const Bound& a) {
  std::string v[2];
  if (!texts(a, {"project_id", "name"}, v)) return nullptr;
  // Like creation, deletion carries a flag that outlives a single run of the lambda.
  return call([c = storage_of(self), p = v[0], n = v[1], lost = fresh_flag()] {
    return sdk::api_client_delete_filesystem(c, p, n, lost);
  }, &to_py_str);
}

PyObject* filesystem_ref_status(PyObject* self, const Bound& a) {
  std::string v[3];
  if (!texts(a, {"project_id", "name", "refspec"}, v)) return nullptr;
  // The refspec is only checked, never sent: the request below takes just the project and the
  // name, so this test is what keeps a query for another ref from being answered with the main
  // head's status.
  if (!passes(sdk::check_native_main_head(v[2], kStatusHead))) return nullptr;
  return call([c = storage_of(self), p = v[0], n = v[1]] {
    return sdk::api_client_filesystem_ref_status(c, p, n);
  }, &to_py_str);
}

PyObject* retain_filesystem_snapshot(PyObject* self, const Bound& a) {
  std::string v[4];
  if (!texts(a, {"project_id", "name", "message", "request_id"}, v)) return nullptr;
  // The caller's request_id is captured with the rest, so a repeated run sends the same id and not
  // a fresh one.
  return call([c = storage_of(self), p = v[0], n = v[1], m = v[2], r = v[3]] {
    return sdk::api_client_retain_filesystem_snapshot(c, p, n, m, r);
  }, &to_py_str);
}

PyObject* list_filesystem_snapshots(PyObject* self, const Bound& a) {
  std::string v[2];
  if (!texts(a, {"project_id", "name"}, v)) return nullptr;
  return call([c = storage_of(self), p = v[0], n = v[1]] {
    return sdk::api_client_list_filesystem_snapshots(c, p, n);
  }, &to_py_str);
}

PyObject* delete_filesystem_snapshot(PyObject* self, const Bound& a) {
  std::string v[3];
  if (!texts(a, {"project_id", "name", "snapshot"}, v)) return nullptr;
  return call([c = storage_of(self), p = v[0], n = v[1], s = v[2]] {
    return sdk::api_client_delete_filesystem_snapshot(c, p, n, s);
  }, &to_py_str);
}

PyObject* read_filesystem_file(PyObject* self, const Bound& a) {
  std::string v[4];
  if (!texts(a, {"project_id", "name", "path", "version"}, v)) return nullptr;
  // The result goes back as bytes, since file content need not be valid text.
  return call([c = storage_of(self), p = v[0], n = v[1], f = v[2], ver = v[3]] {
    return sdk::api_client_read_filesystem_file(c, p, n, f, ver);
  }, &to_py_bytes);
}

PyObject* list_filesystem_tree(PyObject* self, const Bound& a) {
  std::string v[4];
  if (!texts(a, {"project_id", "name", "dir_path", "version"}, v)) return nullptr;
  return call([c = storage_of(self), p = v[0], n = v[1], d = v[2], ver = v[3]] {
    return sdk::api_client_list_filesystem_tree(c, p, n, d, ver);
  }, &to_py_str);
}

// Converts all nine arguments into locals first and fills the push only after the head check, so a
// failure at any step returns with nothing sent. The order of the conversions decides which error
// the caller sees: with a bad files item and a bad branch, the files error is raised.
PyObject* push_filesystem_files(PyObject* self, const Bound& a) {
  sdk::FilesystemPush push;
  std::string v[2];
  if (!texts(a, {"project_id", "name"}, v)) return nullptr;
  auto files = to_byte_writes(a[2]);
  if (!files) return nullptr;
  auto deletes = to_text_list(a[3], "deletes");
  if (!deletes) return nullptr;
  auto moves = to_text_pairs(a[4], "moves");
  if (!moves) return nullptr;
  auto copies = to_text_pairs(a[5], "copies");
  if (!copies) return nullptr;
  auto message = to_text(a[6], "message");
  if (!message) return nullptr;
  auto branch = to_text(a[7], "branch");
  if (!branch) return nullptr;
  auto key = to_optional_text(a[8], "idempotency_key");
  if (!key) return nullptr;
  // The branch has no field to fill in the push below. This check is the only use of it, so
  // dropping it would let a push naming another branch go ahead unnoticed.
  if (!passes(sdk::check_native_main_head(*branch, kWritesHead))) return nullptr;
  push.project_id = std::move(v[0]);
  push.name = std::move(v[1]);
  // Content given in memory goes to byte_writes; the method for local paths fills path_writes
  // instead, and each SDK function is given the matching kind.
  push.changes.byte_writes = std::move(*files);
  push.changes.deletes = std::move(*deletes);
  push.changes.moves = std::move(*moves);
  push.changes.copies = std::move(*copies);
  push.message = std::move(*message);
  push.idempotency_key = std::move(*key);
  return push_once(self, std::move(push), &sdk::api_client_push_filesystem_files);
}

// The variant for local files takes no deletes, moves or copies, so message, branch and
// idempotency_key sit at 3, 4 and 5 here, against 6, 7 and 8 in push_filesystem_files.
PyObject* push_filesystem_paths(PyObject* self, const Bound& a) {
  sdk::FilesystemPush push;
  std::string v[2];
  if (!texts(a, {"project_id", "name"}, v)) return nullptr;
  auto files = to_path_writes(a[2]);
  if (!files) return nullptr;
  auto message = to_text(a[3], "message");
  if (!message) return nullptr;
  auto branch = to_text(a[4], "branch");
  if (!branch) return nullptr;
  auto key = to_optional_text(a[5], "idempotency_key");
  if (!key) return nullptr;
  // As in the other push, the branch is tested and then left out of what is sent.
  if (!passes(sdk::check_native_main_head(*branch, kWritesHead))) return nullptr;
  push.project_id = std::move(v[0]);
  push.name = std::move(v[1]);
  push.changes.path_writes = std::move(*files);
  push.message = std::move(*message);
  push.idempotency_key = std::move(*key);
  return push_once(self, std::move(push), &sdk::api_client_push_filesystem_paths);
}

}  // namespace cloud::py::filesystem_methods
