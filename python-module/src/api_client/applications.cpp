// CloudApiClient's application, request and secret methods. Each body
// converts its arguments in signature order, then declares one attempt over
// the platform API client from copies of the transport and namespace and
// hands it to the blocking path, which keeps the interpreter lock released
// for every attempt and retry sleep.
#include "api_client/methods.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <algorithm>
#include <vector>

#include "api_client/calls.h"
#include "api_client/state.h"
#include "platform_api/platform_api_client.h"

namespace cloud::py::api_methods {
namespace {

using sdk::HttpTransport;

// The run's inputs: a sequence of (name: str, data: bytes-like, content_type: str).
Conv<std::vector<sdk::RequestInput>> to_request_inputs(PyObject* o) {
  // Name and content type of an item go through the same conversion call as the data, all under
  // this one argument name, so a bad element is reported against "inputs" and not against a
  // position in its tuple.
  constexpr const char* kName = "inputs";
  std::vector<sdk::RequestInput> out;
  // Reserving is an optimisation, so it is skipped for anything it does not suit. A str passes
  // PySequence_Check too, so it is excluded here and left for the iteration below to deal with.
  if (!PyUnicode_Check(o) && PySequence_Check(o)) {
    // The reported length comes from the caller's object and is treated as a hint, capped at 1 <<
    // 16 = 65536 entries. A sequence claiming ten million items reserves 65536 slots, and the
    // vector grows past that as items really arrive.
    const Py_ssize_t hint = PySequence_Size(o);
    // A failing __len__ leaves a Python exception pending. It is cleared because iteration may
    // still work, and running further Python calls with an exception set would confuse their own
    // error reporting.
    if (hint < 0) PyErr_Clear();
    else out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(hint, 1 << 16)));
  }
  // The callback appends to `out` and returns false at the first element it can't convert.
  // Whatever was collected before that is dropped with `out`, so the caller sees a complete list
  // or an error.
  auto done = for_each_sequence_item(
      o, kName, "a str cannot be extracted as a sequence of input tuples", [&](PyObject* item) {
        // This check must come first: PyTuple_GET_ITEM tests neither the type nor the bounds, so
        // reading slots 0 to 2 relies on the item being a tuple of three.
        if (!check_tuple_item(item, 3, kName)) return false;
        auto name = to_text(PyTuple_GET_ITEM(item, 0), kName);
        if (!name) return false;
        auto data = to_byte_string(PyTuple_GET_ITEM(item, 1), kName);
        if (!data) return false;
        auto type = to_text(PyTuple_GET_ITEM(item, 2), kName);
        if (!type) return false;
        // Aggregate initialisation goes by position, so name, data and content type must stay in
        // the member order of sdk::RequestInput.
        out.push_back({std::move(*name), std::move(*data), std::move(*type)});
        return true;
      });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Result conversion for request_output_bytes: builds the Python pair (body, content type). The
// result is taken by value so that the body can be handed over with a move; a large output is then
// not held by a second named copy here.
PyObject* to_py_output(sdk::RequestOutput r) {
  Owned body = Owned::steal(py_bytes_consuming(std::move(r.body)));
  if (!body) return nullptr;
  // If this second object can't be made, `body` is released by its Owned on the way out, so the
  // early return leaks nothing.
  Owned type = Owned::steal(py_str(r.content_type));
  if (!type) return nullptr;
  // PyTuple_Pack takes its own references to both objects, so the two Owned holders still give up
  // theirs at the end of the scope, and the tuple is left as the owner.
  return detail::or_fault(PyTuple_Pack(2, body.get(), type.get()));
}

}  // namespace

// Applications --------------------------------------------------------------

PyObject* applications_json(PyObject* self, const Bound&) {
  const ApiClientState& s = api_state_of(self);
  // The transport and namespace are captured by copy, so the attempt doesn't read the Python
  // object's state while the interpreter lock is released. The lambda is not mutable: its captures
  // are const inside the body and stay intact for a further attempt.
  return call(sdk::kCloudApiBudget,
              [t = s.transport, ns = s.namespace_] {
                return sdk::api_client_applications_json(t, sdk::applications_path(ns));
              },
              &to_py_str);
}

// Returns the manifest as the JSON text the platform client delivers; it is not parsed into Python
// objects here.
PyObject* application_manifest_json(PyObject* self, const Bound& a) {
  auto name = to_text(a[0], "application_name");
  if (!name) return nullptr;
  const ApiClientState& s = api_state_of(self);
  // The name is moved into the closure once, while the path is built inside it, so a repeated
  // attempt derives the same path from the same captured values.
  return call(sdk::kCloudApiBudget,
              [t = s.transport, ns = s.namespace_, name = std::move(*name)] {
                return sdk::api_client_application_manifest_json(
                    t, sdk::application_path(ns, name));
              },
              &to_py_str);
}

PyObject* delete_application(PyObject* self, const Bound& a) {
  auto name = to_text(a[0], "application_name");
  if (!name) return nullptr;
  const ApiClientState& s = api_state_of(self);
  // The delete yields no value, and `unit` turns its Result<void> into a Result<std::monostate>,
  // which the shared call path can pass to to_py_none. Success therefore reaches Python as None.
  return call(sdk::kCloudApiBudget,
              [t = s.transport, ns = s.namespace_, name = std::move(*name)] {
                return unit(
                    sdk::api_client_delete_application(t, sdk::application_path(ns, name)));
              },
              &to_py_none);
}

// Conversion order decides which error the caller sees when several arguments are bad: the
// manifest is reported before the archive, and the archive before the flag. No request has been
// started at any of those returns.
PyObject* upsert_application(PyObject* self, const Bound& a) {
  auto manifest = to_text(a[0], "manifest_json");
  if (!manifest) return nullptr;
  auto code = to_byte_string(a[1], "code_zip");
  if (!code) return nullptr;
  auto upgrade = to_bool(a[2], "upgrade_running_requests");
  if (!upgrade) return nullptr;
  const ApiClientState& s = api_state_of(self);
  // Manifest and archive are moved into the closure, which avoids another copy of a possibly large
  // zip. They are passed on as const captures, so a retry sends the same bytes again. Here the
  // namespace goes to the platform client as a plain argument, not inside a prepared path.
  return call(sdk::kCloudApiBudget,
              [t = s.transport, ns = s.namespace_, manifest = std::move(*manifest),
               code = std::move(*code), upgrade = *upgrade] {
                return unit(sdk::api_client_upsert_application(t, ns, manifest, code, upgrade));
              },
              &to_py_none);
}

// Requests ------------------------------------------------------------------

PyObject* run_request(PyObject* self, const Bound& a) {
  auto name = to_text(a[0], "application_name");
  if (!name) return nullptr;
  // All inputs are converted to C++ values before the call starts, because the attempt runs
  // without the interpreter lock and must not touch the caller's tuples.
  auto inputs = to_request_inputs(a[1]);
  if (!inputs) return nullptr;
  const ApiClientState& s = api_state_of(self);
  // The closure owns the name and the full input list, so a retry resubmits the same run. The
  // platform client's string result becomes the Python return value.
  return call(sdk::kCloudApiBudget,
              [t = s.transport, ns = s.namespace_, name = std::move(*name),
               inputs = std::move(*inputs)] {
                return sdk::api_client_run_request(t, ns, name, inputs);
              },
              &to_py_str);
}

PyObject* wait_on_request_completion(PyObject* self, const Bound& a) {
  auto name = to_text(a[0], "application_name");
  if (!name) return nullptr;
  auto id = to_text(a[1], "request_id");
  if (!id) return nullptr;
  const ApiClientState& s = api_state_of(self);
  // Waiting has a retry budget of its own, kRequestProgressBudget, where the other methods here
  // use kCloudApiBudget. It works on the request's "progress" path, and success carries no data,
  // so the caller gets None and must fetch metadata or output separately.
  return call(sdk::kRequestProgressBudget,
              [t = s.transport, ns = s.namespace_, name = std::move(*name), id = std::move(*id)] {
                return unit(sdk::api_client_wait_on_request_completion(
                    t, sdk::request_path(ns, name, id, "progress")));
              },
              &to_py_none);
}

// Uses the bare request path, with no suffix; the waiting and output methods address the same
// request with "progress" and "output" added.
PyObject* request_metadata_json(PyObject* self, const Bound& a) {
  auto name = to_text(a[0], "application_name");
  if (!name) return nullptr;
  auto id = to_text(a[1], "request_id");
  if (!id) return nullptr;
  const ApiClientState& s = api_state_of(self);
  return call(sdk::kCloudApiBudget,
              [t = s.transport, ns = s.namespace_, name = std::move(*name), id = std::move(*id)] {
                return sdk::api_client_request_metadata_json(
                    t, sdk::request_path(ns, name, id));
              },
              &to_py_str);
}

PyObject* request_output_bytes(PyObject* self, const Bound& a) {
  auto name = to_text(a[0], "application_name");
  if (!name) return nullptr;
  auto id = to_text(a[1], "request_id");
  if (!id) return nullptr;
  const ApiClientState& s = api_state_of(self);
  // The result is a body with its content type, not text, so to_py_output replaces the usual
  // string conversion and Python receives a two-element tuple.
  return call(sdk::kCloudApiBudget,
              [t = s.transport, ns = s.namespace_, name = std::move(*name), id = std::move(*id)] {
                return sdk::api_client_request_output_bytes(
                    t, sdk::request_path(ns, name, id, "output"));
              },
              &to_py_output);
}

// Secrets -------------------------------------------------------------------

PyObject* list_secrets_json(PyObject* self, const Bound& a) {
  // Two layers of absence are in play: an empty outer value is a failed conversion, while an empty
  // inner optional means that no id was supplied. Only the first one returns here.
  auto organization = to_optional_text(a[0], "organization_id");
  if (!organization) return nullptr;
  auto project = to_optional_text(a[1], "project_id");
  if (!project) return nullptr;
  // The default has to agree with page_size=100 in the method's text signature, since that is what
  // Python's help shows. It is replaced when the third argument was given.
  std::int32_t page_size = 100;
  if (a.given(2)) {
    auto v = to_i32(a[2], "page_size");
    if (!v) return nullptr;
    page_size = *v;
  }
  // Both ids or neither: an organization without a project, or the reverse, raises ValueError.
  // Presence is what is compared, so an empty string counts as provided. The test runs after the
  // page size conversion, so a bad page_size is reported first.
  if (organization->has_value() != project->has_value()) {
    PyErr_SetString(PyExc_ValueError, "organization_id and project_id must be provided together");
    return nullptr;
  }
  // The listing's scope is the namespace; the organization and project that
  // reach the platform are the transport's own headers.
  const ApiClientState& s = api_state_of(self);
  // Only the page size, the namespace and the transport go into the attempt; the two ids have done
  // their work once the pairing check has passed.
  return call(sdk::kCloudApiBudget,
              [t = s.transport, ns = s.namespace_, page_size] {
                return sdk::api_client_list_secrets_json(t, sdk::secrets_path(ns),
                                                                page_size);
              },
              &to_py_str);
}

}  // namespace cloud::py::api_methods
