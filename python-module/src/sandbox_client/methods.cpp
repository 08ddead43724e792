// The network methods of CloudSandboxClient. Each body converts its
// arguments, then declares one attempt over the sandbox API client and hands
// it to the blocking or the awaitable call path; `Async` picks the path, so a
// method and its awaitable twin share one body.
#include "sandbox_client/methods.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/results.h"
#include "bridge/sdk_paths.h"
#include "foundation/json/value.h"
#include "foundation/json/writer.h"
#include "sandboxes/sandbox_api_client.h"
#include "sandboxes/sandbox_readers.h"
#include "sandboxes/sandbox_writers.h"

namespace cloud::py::sandbox_methods {
namespace {

using sdk::SandboxApiClient;
using TracedJson = std::pair<std::string, std::string>;

// The reference points into the Python object's own state. The bodies below therefore capture it
// as `client = client_of(self)`, which makes a copy, so an attempt that runs after the method has
// returned does not reach back into `self`.
const SandboxApiClient& client_of(PyObject* self) { return state_of<SandboxClientState>(self).api; }

// Turns a payload parse error into the Python exception and hands back what `raise` returns, so a
// body can return it directly. It is used before a factory exists, so a malformed payload ends the
// call with no attempt and no retry.
PyObject* raise_payload(const json::Error& e) {
  return raise(LazyError{ExcType::Sandbox, usage_error(sdk::invalid_payload_message(e))});
}

// One try of a record operation, rendered as (trace id, JSON text).
template <class Rec, class Write>
rt::awaitable<sdk::Result<TracedJson>> rendered(rt::awaitable<sdk::Traced<Rec>> op, Write write) {
  // `op` is a by-value parameter and so lives in this coroutine's frame, which keeps the operation
  // alive until the await finishes.
  auto r = co_await std::move(op);
  // The error passes through unchanged, so the call path that runs the attempt sees the
  // operation's own error, and `write` is not run.
  if (!r) co_return std::unexpected(std::move(r.error()));
  // The value goes to `write` as a non-const lvalue. Most writers only read it, but the one in
  // `get_sandbox_json` takes `std::string&` and moves the text out. The trace id is a separate
  // member, so moving it first leaves the value intact.
  co_return TracedJson{std::move(r->trace_id), write(r->value)};
}

// A listing: {"<member>": [...]} with every item's members in byte order.
template <class Rec, class ToValue>
rt::awaitable<sdk::Result<TracedJson>> listing(rt::awaitable<sdk::Traced<std::vector<Rec>>> op,
                                               std::string member, ToValue to_value) {
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  json::Object o;
  // The converter gets the whole list as one span over `r->value`, which stays in the frame during
  // the call. It returns a JSON value rather than text, so the list can be nested under `member`
  // and written out once.
  o.insert(std::move(member), to_value(std::span<const Rec>(r->value)));
  co_return TracedJson{std::move(r->trace_id), json::to_string(json::Value(std::move(o)))};
}

PyObject* to_py_pair(TracedJson r) { return py_trace_and_json(r); }
PyObject* to_py_trace(std::string t) { return py_str(t); }

// The retried paths: blocking with notices, or the runtime's retry loop.
template <bool Async, class T, class Factory, class ToPython>
PyObject* retried(const RetryBudget& b, Factory make, ToPython to_python) {
  // The two forms share a signature but not a template argument list: the awaitable call must be
  // told `T`, while the blocking one deduces its types from the arguments. `if constexpr`
  // instantiates just the chosen branch.
  if constexpr (Async) {
    return sdk_awaitable_call<T>(ExcType::Sandbox, b, std::move(make), to_python);
  } else {
    return sdk_blocking_call(ExcType::Sandbox, b, std::move(make), to_python);
  }
}

// One attempt, no retry; the blocking form keeps the GIL while it waits.
template <bool Async, class T, class Factory, class ToPython>
PyObject* once(Factory make, ToPython to_python) {
  // There is no budget parameter here, so the first error is the one the caller gets. Claims,
  // copies and the awaitable wait come this way.
  if constexpr (Async) {
    return sdk_awaitable_call_once<T>(ExcType::Sandbox, std::move(make), to_python);
  } else {
    return sdk_blocking_call_once(ExcType::Sandbox, std::move(make), to_python);
  }
}

// Fixes the result type to `TracedJson`, so the factory has to return what `rendered` or `listing`
// produces. The budget stays a parameter because creating, waiting and the other calls use
// different ones.
template <bool Async, class Factory>
PyObject* retried_record(const RetryBudget& b, Factory make) {
  return retried<Async, TracedJson>(b, std::move(make), &to_py_pair);
}

// For operations that answer with a trace id and no record: Python gets one string instead of a
// pair. The budget is fixed to the general API one.
template <bool Async, class Factory>
PyObject* retried_command(Factory make) {
  return retried<Async, std::string>(sdk::kSandboxApiBudget, std::move(make), &to_py_trace);
}

}  // namespace

// Creation ------------------------------------------------------------------

template <bool Async>
PyObject* create_sandbox(PyObject* self, const Bound& a) {
  auto text = to_text(a[0], "request_json");
  // A failed converter has already set the Python exception, so a bare nullptr is the whole error
  // path. The same convention holds for each `to_...` conversion in these bodies, whereas parse
  // errors still have to go through `raise` or `raise_payload`.
  if (!text) return nullptr;
  auto request = sdk::parse_create_sandbox_request(*text);
  if (!request) return raise_payload(request.error());
  // The lambda is a factory, called for each attempt. It owns its captures, and since it is not
  // `mutable` they stay const, so a retry sends the same request as the first try. Moving a
  // capture out inside the body would break that.
  return retried_record<Async>(sdk::kSandboxCreateBudget, [client = client_of(self), request = std::move(*request)] {
    return rendered(sdk::sandbox_api_create_sandbox(client, request),
                    &sdk::create_sandbox_response_to_json);
  });
}

// Takes the same payload and the same creation budget as `create_sandbox`; the operation differs,
// and the result is rendered as an acceptance record instead of a full creation response.
template <bool Async>
PyObject* create_sandbox_no_wait(PyObject* self, const Bound& a) {
  auto text = to_text(a[0], "request_json");
  if (!text) return nullptr;
  auto request = sdk::parse_create_sandbox_request(*text);
  if (!request) return raise_payload(request.error());
  return retried_record<Async>(sdk::kSandboxCreateBudget, [client = client_of(self), request = std::move(*request)] {
    return rendered(sdk::sandbox_api_create_sandbox_no_wait(client, request),
                    &sdk::sandbox_accepted_to_json);
  });
}

// Waiting ---------------------------------------------------------------------

template <bool Async>
PyObject* wait_for_sandbox(PyObject* self, const Bound& a) {
  auto id = to_text(a[0], "sandbox_id");
  if (!id) return nullptr;
  auto timeout = to_f64(a[1], "timeout_sec");
  if (!timeout) return nullptr;
  // Both numbers are converted before either is range-checked, so a `poll_interval_sec` of the
  // wrong type is reported ahead of a negative `timeout_sec`.
  std::optional<double> interval;
  if (!a.absent(2)) {
    auto v = to_f64(a[2], "poll_interval_sec");
    if (!v) return nullptr;
    interval = *v;
  }
  auto budget = parse_non_negative_timeout_sec(*timeout);
  if (!budget) return raise(budget.error());
  // Two seconds is the interval when the caller gives none. Nanoseconds keep fractions of a
  // second: an interval of 0.5 becomes 500,000,000 ns.
  std::chrono::nanoseconds poll = std::chrono::seconds(2);
  if (interval) {
    auto p = parse_positive_seconds(*interval, "poll_interval_sec");
    if (!p) return raise(p.error());
    poll = p->to_chrono();
  }
  // The captured `budget` is the caller's wait timeout, not a retry budget like
  // `kSandboxWaitBudget` below. It is a duration rather than a deadline, so each attempt made from
  // this factory is handed the full value.
  auto make = [client = client_of(self), id = std::move(*id), budget = budget->to_chrono(), poll] {
    return rendered(sdk::sandbox_api_wait_for_sandbox(client, id, budget, poll),
                    &sdk::sandbox_info_to_json);
  };
  // The awaitable wait makes one call: the wait retries its polls itself.
  if constexpr (Async) {
    return once<true, TracedJson>(std::move(make), &to_py_pair);
  } else {
    // The blocking form does go through the retry path, under a budget of its own, so changing the
    // general API budget does not affect waits.
    return retried_record<false>(sdk::kSandboxWaitBudget, std::move(make));
  }
}

// Claims and copies -----------------------------------------------------------

template <bool Async>
PyObject* claim_sandbox(PyObject* self, const Bound& a) {
  auto pool = to_text(a[0], "pool_id");
  if (!pool) return nullptr;
  // Left empty when the argument is absent, and that emptiness later selects the plain claim. A
  // payload that was given but does not parse raises here and does not fall back to the plain
  // claim.
  std::optional<sdk::ClaimSandboxRequest> request;
  if (!a.absent(1)) {
    auto text = to_text(a[1], "request_json");
    if (!text) return nullptr;
    auto parsed = sdk::parse_claim_sandbox_request(*text);
    if (!parsed) return raise_payload(parsed.error());
    request = std::move(*parsed);
  }
  return once<Async, TracedJson>(
      [client = client_of(self), pool = std::move(*pool), request = std::move(request)] {
        // The choice sits inside the factory, and both arms return the same awaitable type because
        // both go through `rendered` with the same writer. That lets one lambda, and one call to
        // `once`, serve both operations.
        if (request) {
          return rendered(sdk::sandbox_api_claim_sandbox_with_config(client, pool, *request),
                          &sdk::create_sandbox_response_to_json);
        }
        return rendered(sdk::sandbox_api_claim_sandbox(client, pool),
                        &sdk::create_sandbox_response_to_json);
      },
      &to_py_pair);
}

template <bool Async>
PyObject* copy_sandbox(PyObject* self, const Bound& a) {
  auto id = to_text(a[0], "sandbox_id");
  if (!id) return nullptr;
  // This body adds no range check of its own: the converted count goes to the operation as it is.
  auto times = to_u64(a[1], "times");
  if (!times) return nullptr;
  // Sent through `once`, so a copy that fails is reported to the caller and not tried again.
  return once<Async, TracedJson>(
      [client = client_of(self), id = std::move(*id), times = *times] {
        return rendered(sdk::sandbox_api_copy_sandbox(client, id, times),
                        &sdk::copy_sandbox_response_to_json);
      },
      &to_py_pair);
}

// Reads -----------------------------------------------------------------------

template <bool Async>
PyObject* get_sandbox_json(PyObject* self, const Bound& a) {
  auto id = to_text(a[0], "sandbox_id");
  if (!id) return nullptr;
  return retried_record<Async>(sdk::kSandboxApiBudget, [client = client_of(self), id = std::move(*id)] {
    // The operation already yields JSON text, so the writer moves that string out instead of
    // parsing and writing it again. This relies on `rendered` passing its value as a non-const
    // lvalue.
    return rendered(sdk::sandbox_api_get_sandbox_json(client, id),
                    [](std::string& text) { return std::move(text); });
  });
}

template <bool Async>
PyObject* list_sandboxes_json(PyObject* self, const Bound&) {
  return retried_record<Async>(sdk::kSandboxApiBudget, [client = client_of(self)] {
    // Uses the `_to_value` converter, not a `_to_json` one, since `listing` needs a value it can
    // place under "sandboxes".
    return listing(sdk::sandbox_api_list_sandboxes(client), "sandboxes",
                   &sdk::sandbox_info_to_value);
  });
}

template <bool Async>
PyObject* list_archived_sandboxes_json(PyObject* self, const Bound& a) {
  // Each field is assigned only if its argument is present, so an absent one leaves the default
  // that the query type defines.
  sdk::ArchivedSandboxesQuery query;
  if (!a.absent(0)) {
    auto limit = to_u64(a[0], "limit");
    if (!limit) return nullptr;
    query.limit = *limit;
  }
  if (!a.absent(1)) {
    auto cursor = to_text(a[1], "cursor");
    if (!cursor) return nullptr;
    query.cursor = std::move(*cursor);
  }
  std::optional<std::string> direction_text;
  if (!a.absent(2)) {
    auto d = to_text(a[2], "direction");
    if (!d) return nullptr;
    direction_text = std::move(*d);
  }
  // The result has two layers. The outer one fails on text that is not a direction, and that
  // raises; the inner one may be empty, and then `query.direction` is left alone.
  auto direction = parse_page_direction(direction_text);
  if (!direction) return raise(direction.error());
  if (*direction) {
    // Two enums share a name: the unqualified one belongs to the bindings, the `sdk::` one to the
    // client. Everything other than Forward maps to Backward, so a third direction would need its
    // own case here.
    query.direction = **direction == PageDirection::Forward ? sdk::PageDirection::Forward
                                                            : sdk::PageDirection::Backward;
  }
  return retried_record<Async>(sdk::kSandboxApiBudget, [client = client_of(self), query = std::move(query)] {
    // The lambda gives `rendered` a callable that takes the page and nothing else, which is how it
    // invokes its writer.
    return rendered(sdk::sandbox_api_list_archived_sandboxes(client, query),
                    [](const sdk::ListArchivedSandboxesResponse& page) {
                      return sdk::archived_sandboxes_page_to_json(page);
                    });
  });
}

template <bool Async>
PyObject* get_archived_sandbox_json(PyObject* self, const Bound& a) {
  auto id = to_text(a[0], "sandbox_id");
  if (!id) return nullptr;
  return retried_record<Async>(sdk::kSandboxApiBudget, [client = client_of(self), id = std::move(*id)] {
    return rendered(sdk::sandbox_api_get_archived_sandbox(client, id),
                    [](const sdk::ArchivedSandboxInfo& s) { return sdk::archived_sandbox_to_json(s); });
  });
}

// Logs ------------------------------------------------------------------------

template <bool Async>
PyObject* get_sandbox_logs_json(PyObject* self, const Bound& a) {
  // There is no separate sandbox argument; what the log query needs has to be in the JSON payload.
  auto text = to_text(a[0], "request_json");
  if (!text) return nullptr;
  auto request = sdk::parse_get_sandbox_logs_request(*text);
  if (!request) return raise_payload(request.error());
  return retried_record<Async>(sdk::kSandboxApiBudget, [client = client_of(self), request = std::move(*request)] {
    return rendered(sdk::sandbox_api_get_logs(client, request),
                    &sdk::sandbox_logs_response_to_json);
  });
}

template <bool Async>
PyObject* list_sandbox_log_processes_json(PyObject* self, const Bound& a) {
  auto id = to_text(a[0], "sandbox_id");
  if (!id) return nullptr;
  return retried_record<Async>(sdk::kSandboxApiBudget, [client = client_of(self), id = std::move(*id)] {
    return rendered(sdk::sandbox_api_list_log_processes(client, id),
                    &sdk::sandbox_log_processes_to_json);
  });
}

// Updates and lifecycle commands ------------------------------------------------

template <bool Async>
PyObject* update_sandbox(PyObject* self, const Bound& a) {
  auto id = to_text(a[0], "sandbox_id");
  if (!id) return nullptr;
  auto text = to_text(a[1], "request_json");
  if (!text) return nullptr;
  auto request = sdk::parse_update_sandbox_request(*text);
  // By this point the id has been converted, so when both arguments are bad the caller hears about
  // the id first.
  if (!request) return raise_payload(request.error());
  return retried_record<Async>(
      sdk::kSandboxApiBudget, [client = client_of(self), id = std::move(*id), request = std::move(*request)] {
        return rendered(sdk::sandbox_api_update_sandbox(client, id, request),
                        &sdk::sandbox_info_to_json);
      });
}

namespace {
using Command = rt::awaitable<sdk::TraceId> (*)(SandboxApiClient, std::string);

// `Op` is a template argument, so the lambda holds only the client and the id. The `Command` type
// takes both by value: each attempt receives its own copies and the captures remain usable for a
// retry. `name` is the argument name given to the converter, for example "pool_id" when called
// from `delete_pool`.
template <bool Async, Command Op>
PyObject* id_command(PyObject* self, const Bound& a, const char* name) {
  auto id = to_text(a[0], name);
  if (!id) return nullptr;
  // No `rendered` wrapper is needed, because the operation's own awaitable already delivers the
  // trace id that `retried_command` expects.
  return retried_command<Async>(
      [client = client_of(self), id = std::move(*id)] { return Op(client, id); });
}
}  // namespace

template <bool Async>
PyObject* delete_sandbox(PyObject* self, const Bound& a) {
  return id_command<Async, &sdk::sandbox_api_delete_sandbox>(self, a, "sandbox_id");
}
template <bool Async>
PyObject* suspend_sandbox(PyObject* self, const Bound& a) {
  return id_command<Async, &sdk::sandbox_api_suspend_sandbox>(self, a, "sandbox_id");
}
template <bool Async>
PyObject* resume_sandbox(PyObject* self, const Bound& a) {
  return id_command<Async, &sdk::sandbox_api_resume_sandbox>(self, a, "sandbox_id");
}

// File-system mounts ------------------------------------------------------------

template <bool Async>
PyObject* attach_file_system(PyObject* self, const Bound& a) {
  sdk::FileSystemMount mount;
  auto id = to_text(a[0], "sandbox_id");
  if (!id) return nullptr;
  auto fs = to_text(a[1], "file_system_id");
  if (!fs) return nullptr;
  mount.file_system_id = std::move(*fs);
  auto path = to_text(a[2], "mount_path");
  if (!path) return nullptr;
  mount.mount_path = std::move(*path);
  // The two flags are written only when given, so the defaults of `FileSystemMount` decide the
  // rest. Passing false explicitly is therefore not the same step as leaving the argument out.
  if (a.given(3)) {
    auto v = to_bool(a[3], "read_only");
    if (!v) return nullptr;
    mount.read_only = *v;
  }
  if (a.given(4)) {
    auto v = to_bool(a[4], "prefetch");
    if (!v) return nullptr;
    mount.prefetch = *v;
  }
  // The outer check catches a failed conversion; an omitted value is a success holding an empty
  // optional, which is moved into the mount as it is. `owner` works the same way.
  auto snapshot = to_optional_text(a[5], "snapshot_id");
  if (!snapshot) return nullptr;
  mount.snapshot_id = std::move(*snapshot);
  auto owner = to_optional_text(a[6], "owner");
  if (!owner) return nullptr;
  mount.owner = std::move(*owner);
  // The mount checks belong to the sandbox API client: they run in the
  // attempt, before anything is sent, and are not retried.
  return retried_record<Async>(
      sdk::kSandboxApiBudget, [client = client_of(self), id = std::move(*id), mount = std::move(mount)] {
        return rendered(sdk::sandbox_api_attach_file_system(client, id, mount),
                        &sdk::sandbox_info_to_json);
      });
}

template <bool Async>
PyObject* detach_file_system(PyObject* self, const Bound& a) {
  // A mount is addressed by sandbox and mount path; the file system id used to attach it plays no
  // part.
  auto id = to_text(a[0], "sandbox_id");
  if (!id) return nullptr;
  auto path = to_text(a[1], "mount_path");
  if (!path) return nullptr;
  return retried_record<Async>(
      sdk::kSandboxApiBudget, [client = client_of(self), id = std::move(*id), path = std::move(*path)] {
        return rendered(sdk::sandbox_api_detach_file_system(client, id, path),
                        &sdk::sandbox_info_to_json);
      });
}

// Snapshots ---------------------------------------------------------------------

template <bool Async>
PyObject* create_snapshot(PyObject* self, const Bound& a) {
  auto id = to_text(a[0], "sandbox_id");
  if (!id) return nullptr;
  // Stays empty when no type is given, and the empty optional is passed on to the operation
  // instead of a default being picked here.
  std::optional<sdk::SnapshotType> type;
  if (!a.absent(1)) {
    auto text = to_text(a[1], "snapshot_type");
    if (!text) return nullptr;
    type = sdk::parse_snapshot_type(*text);
    // An empty result means the text named no known type. The test has to stay inside this block,
    // since an empty `type` is valid when the argument was absent. Given 'disk', the message
    // reads: invalid snapshot_type 'disk': expected 'memory' or 'filesystem'.
    if (!type) {
      std::string message = "invalid snapshot_type '" + *text +
                            "': expected 'memory' or 'filesystem'";
      // Set as an object: the text may hold a NUL, which a C string would cut.
      if (PyObject* text_object = py_str(message)) {
        PyErr_SetObject(PyExc_ValueError, text_object);
        // `PyErr_SetObject` takes its own reference, so the one created here must be released or
        // the string leaks.
        Py_DECREF(text_object);
      }
      return nullptr;
    }
  }
  return retried_record<Async>(sdk::kSandboxApiBudget, [client = client_of(self), id = std::move(*id), type] {
    return rendered(sdk::sandbox_api_create_snapshot(client, id, type),
                    &sdk::create_snapshot_response_to_json);
  });
}

template <bool Async>
PyObject* get_snapshot_json(PyObject* self, const Bound& a) {
  auto id = to_text(a[0], "snapshot_id");
  if (!id) return nullptr;
  return retried_record<Async>(sdk::kSandboxApiBudget, [client = client_of(self), id = std::move(*id)] {
    return rendered(sdk::sandbox_api_get_snapshot(client, id), &sdk::snapshot_info_to_json);
  });
}

template <bool Async>
PyObject* list_snapshots_json(PyObject* self, const Bound&) {
  return retried_record<Async>(sdk::kSandboxApiBudget, [client = client_of(self)] {
    // Same shape as the sandbox listing, with the array under "snapshots".
    return listing(sdk::sandbox_api_list_snapshots(client), "snapshots",
                   &sdk::snapshot_info_to_value);
  });
}

template <bool Async>
PyObject* delete_snapshot(PyObject* self, const Bound& a) {
  // Shares the path of the sandbox commands; just the operation and the argument name differ.
  return id_command<Async, &sdk::sandbox_api_delete_snapshot>(self, a, "snapshot_id");
}

// Pools -------------------------------------------------------------------------

template <bool Async>
PyObject* create_pool(PyObject* self, const Bound& a) {
  auto text = to_text(a[0], "request_json");
  if (!text) return nullptr;
  auto request = sdk::parse_create_pool_request(*text);
  if (!request) return raise_payload(request.error());
  return retried_record<Async>(sdk::kSandboxApiBudget, [client = client_of(self), request = std::move(*request)] {
    return rendered(sdk::sandbox_api_create_pool(client, request),
                    &sdk::create_sandbox_pool_response_to_json);
  });
}

template <bool Async>
PyObject* get_pool_json(PyObject* self, const Bound& a) {
  auto id = to_text(a[0], "pool_id");
  if (!id) return nullptr;
  return retried_record<Async>(sdk::kSandboxApiBudget, [client = client_of(self), id = std::move(*id)] {
    return rendered(sdk::sandbox_api_get_pool(client, id), &sdk::sandbox_pool_info_to_json);
  });
}

template <bool Async>
PyObject* list_pools_json(PyObject* self, const Bound&) {
  return retried_record<Async>(sdk::kSandboxApiBudget, [client = client_of(self)] {
    return listing(sdk::sandbox_api_list_pools(client), "pools", &sdk::sandbox_pool_info_to_value);
  });
}

template <bool Async>
PyObject* update_pool(PyObject* self, const Bound& a) {
  auto id = to_text(a[0], "pool_id");
  if (!id) return nullptr;
  auto text = to_text(a[1], "request_json");
  if (!text) return nullptr;
  auto request = sdk::parse_update_pool_request(*text);
  if (!request) return raise_payload(request.error());
  // Id and parsed payload are both owned by the factory, so the strings converted above may go out
  // of scope while an awaitable call is still pending.
  return retried_record<Async>(
      sdk::kSandboxApiBudget, [client = client_of(self), id = std::move(*id), request = std::move(*request)] {
        return rendered(sdk::sandbox_api_update_pool(client, id, request),
                        &sdk::sandbox_pool_info_to_json);
      });
}

template <bool Async>
PyObject* delete_pool(PyObject* self, const Bound& a) {
  return id_command<Async, &sdk::sandbox_api_delete_pool>(self, a, "pool_id");
}

// Every body in both forms.
#define CLOUD_SBX_BOTH(name)                                  \
  template PyObject* name<false>(PyObject*, const Bound&); \
  template PyObject* name<true>(PyObject*, const Bound&);
// The bodies are templates defined in this source file, so other files can link only to the forms
// instantiated here. The list is the one the header uses for its declarations: 26 names, two forms
// each, 52 functions. A name added there without a body here stops the build.
CLOUD_SBX_METHODS(CLOUD_SBX_BOTH)
#undef CLOUD_SBX_BOTH

}  // namespace cloud::py::sandbox_methods
