// CloudSandboxProxyClient: one sandbox's daemon API through the sandbox proxy.
// Every method is one declaration over the bridge's blocking or awaitable
// path: its argument kinds, the daemon operation of one attempt, and its retry
// budget.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bridge/classes.h"
#include "bridge/client_options.h"
#include "bridge/results.h"
#include "bridge/sdk_paths.h"
#include "foundation/json/reader.h"
#include "foundation/json/writer.h"
#include "sandbox_proxy_client/connect_proxy.h"
#include "sandboxes/proxy_routing.h"
#include "sandboxes/sandbox_proxy_client.h"

namespace cloud::py {
// Named apart: the classes' files share a compiler run (cmake/sources.cmake).
namespace proxy_client_class {
namespace {

// Native state behind one Python instance. Methods copy `client` for their attempts, while
// `base_url` is kept beside it so that the getter can answer without a request.
struct ProxyState {
  sdk::SandboxProxyClient client;
  std::string base_url;
};

// --- Attempt results, ready for Python.

using TraceJson = std::pair<std::string, std::string>;
// File contents after `front` bytes of no meaning.
struct TraceBytes {
  std::string trace_id;
  std::string content;
  // The contents proper start at content[front]; the size of `content` includes these leading
  // bytes.
  std::size_t front = 0;
};
// Event texts end to end in one buffer (one allocation, not one per event);
// item i is text[ends[i-1], ends[i]).
struct TraceList {
  std::string trace_id;
  std::string text;
  // One end offset per event, never decreasing. For the texts "ab" and "cde", `text` is "abcde"
  // and `ends` is {2, 5}: item 0 is [0, 2), its start taken as 0, and item 1 is [2, 5).
  std::vector<std::size_t> ends;
};

// Encodes each event after the other, dropping each record once written.
template <class Event, class Encode>
TraceList texts_of(std::string&& trace_id, std::vector<Event>&& events, Encode encode) {
  TraceList out{std::move(trace_id), {}, {}};
  out.ends.reserve(events.size());
  for (auto& e : events) {
    encode(e, out.text);
    out.ends.push_back(out.text.size());
    // Moving the record into a local that dies with this iteration frees what it held at once, so
    // the encoded text grows while the records shrink. It must come after `encode`, which still
    // reads the record.
    [[maybe_unused]] Event gone = std::move(e);
  }
  // Swapping with an empty vector gives back the array itself; clear() would keep its capacity.
  std::vector<Event>().swap(events);
  return out;
}

// The `ready` overloads turn each operation's answer into one of four shapes: a bare trace id,
// TraceJson, TraceBytes or TraceList. The overload is picked by the operation's result type, so an
// operation with a new result type needs an overload here, and a new shape also needs a `to_py`.
std::string ready(std::string&& trace_id) { return std::move(trace_id); }
TraceBytes ready(TraceBytes&& r) { return std::move(r); }
TraceJson ready(sdk::Decoded<sdk::ProcessInfo>&& d) {
  return {std::move(d.trace_id), sdk::encode_process_info(d.value)};
}
TraceJson ready(sdk::Decoded<std::vector<sdk::ProcessInfo>>&& d) {
  // The list is wrapped in an object under "processes", so Python gets an object at the top level
  // and not a bare array. An empty list still gives the key.
  json::Object object(json::ObjectOrder::Sorted);
  object.insert("processes", sdk::process_info_to_value(d.value));
  return {std::move(d.trace_id), json::to_string(json::Value(std::move(object)))};
}
TraceJson ready(sdk::Decoded<sdk::SendSignalResponse>&& d) {
  return {std::move(d.trace_id), sdk::encode_send_signal_response(d.value)};
}
TraceJson ready(sdk::Decoded<sdk::OutputResponse>&& d) {
  return {std::move(d.trace_id), sdk::encode_output_response(d.value)};
}
TraceJson ready(sdk::Decoded<json::Value>&& d) {
  return {std::move(d.trace_id), json::to_string(d.value)};
}
TraceJson ready(sdk::Decoded<sdk::ListDirectoryResponse>&& d) {
  return {std::move(d.trace_id), sdk::encode_list_directory_response(d.value)};
}
TraceJson ready(sdk::Decoded<sdk::HealthResponse>&& d) {
  return {std::move(d.trace_id), sdk::encode_health_response(d.value)};
}
TraceJson ready(sdk::Decoded<sdk::DaemonInfo>&& d) {
  return {std::move(d.trace_id), sdk::encode_daemon_info(d.value)};
}
TraceList ready(TraceList&& r) { return std::move(r); }
// Events that arrive as one complete vector end in the same shape as a followed stream, so both
// share a single `to_py`.
TraceList ready(sdk::Decoded<std::vector<sdk::RunProcessEvent>>&& d) {
  return texts_of(std::move(d.trace_id), std::move(d.value),
                  [](const sdk::RunProcessEvent& e, std::string& out) { out += sdk::encode_run_process_event(e); });
}

// A file read with room for a bytes object's header in front of its contents:
// a large file then moves into that object by whole pages, not by a copy.
rt::awaitable<sdk::Result<TraceBytes>> read_file_bytes(sdk::SandboxProxyClient client,
                                                       std::string path) {
  // Offset of the first content byte inside a bytes object. The same value goes to the read, which
  // leaves that much room, and into TraceBytes, which tells `to_py` how much to skip; the two must
  // agree.
  constexpr std::size_t kFront = offsetof(PyBytesObject, ob_sval);
  auto op = sdk::sandbox_proxy_read_file(std::move(client), std::move(path), kFront);
  auto read = co_await std::move(op);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return TraceBytes{std::move(read->trace_id), std::move(read->value), kFront};
}

// A followed stream: each event is written out as text the moment it is
// decoded, so no record outlives its own event.
template <sdk::FollowedOutput Which>
rt::awaitable<sdk::Result<TraceList>> follow_texts(sdk::SandboxProxyClient client,
                                                   std::string process) {
  // Lives in this coroutine's frame, and both sinks write to it by reference. That holds because
  // the operation is awaited to its end before the frame goes away. Each attempt runs a new
  // coroutine and so starts with an empty list: events of a failed attempt are not mixed into the
  // next one.
  TraceList out;
  sdk::OutputEventSink write = [&out](sdk::OutputEvent&& e) {
    sdk::encode_output_event(e, out.text);
    // The offset is recorded after the append, so it is the end of the event just written. Both
    // sinks must add exactly one offset per event, or later items would be cut at the wrong
    // places.
    out.ends.push_back(out.text.size());
  };
  // An event already in that form is taken as it came.
  sdk::OutputTextSink take = [&out](std::string_view text) {
    out.text.append(text);
    out.ends.push_back(out.text.size());
  };
  auto op = sdk::sandbox_proxy_follow_each(std::move(client), std::move(process), Which,
                                           std::move(write), std::move(take));
  auto trace_id = co_await std::move(op);
  // An error drops the events gathered so far; the caller sees either the whole stream or the
  // error.
  if (!trace_id) co_return std::unexpected(std::move(trace_id.error()));
  out.trace_id = std::move(*trace_id);
  co_return out;
}

// The `to_py` overloads make the Python result: a bare trace id becomes a str, the other shapes a
// pair with the trace id first. They build Python objects and so need the GIL.
PyObject* to_py(std::string&& trace_id) { return py_str(trace_id); }
PyObject* to_py(TraceJson&& r) { return py_trace_and_json(r); }
PyObject* to_py(TraceBytes&& r) {
  Owned trace = Owned::steal(py_str(r.trace_id));
  if (!trace) return nullptr;
  // Consumes the contents, passing on the count of leading bytes so that they don't show up in the
  // Python value.
  Owned content = Owned::steal(py_bytes_consuming(std::move(r.content), r.front));
  if (!content) return nullptr;
  // PyTuple_Pack takes its own references, so the two Owned holders drop theirs on return and the
  // tuple alone keeps the items alive. On the early returns they free whatever was already made.
  return detail::or_fault(PyTuple_Pack(2, trace.get(), content.get()));
}
PyObject* to_py(TraceList&& r) {
  Owned trace = Owned::steal(py_str(r.trace_id));
  if (!trace) return nullptr;
  Owned items = Owned::steal(py_str_list_consuming(std::move(r.text), r.ends));
  if (!items) return nullptr;
  return detail::or_fault(PyTuple_Pack(2, trace.get(), items.get()));
}

// --- One attempt: the daemon operation on this attempt's own copies, its
// answer made ready for Python.

template <auto Op, class... A>
using RawOf = typename std::invoke_result_t<decltype(Op), sdk::SandboxProxyClient,
                                            A...>::value_type::value_type;
// For an operation returning awaitable<Result<Decoded<ProcessInfo>>>, RawOf peels off the
// awaitable and then the result, leaving Decoded<ProcessInfo>, and ReadyOf is what `ready` makes
// of it, TraceJson. Overloads of `ready` for sdk types must be declared above this point:
// argument-dependent lookup searches the sdk's namespaces, not this one.
template <auto Op, class... A>
using ReadyOf = decltype(ready(std::declval<RawOf<Op, A...>&&>()));

// Parameters are taken by value on purpose: a coroutine keeps them in its frame, so they outlive
// each suspension, and moving them into `Op` leaves the caller's originals whole for another
// attempt.
template <auto Op, class... A>
rt::awaitable<sdk::Result<ReadyOf<Op, A...>>> attempt(sdk::SandboxProxyClient client, A... args) {
  auto r = co_await Op(std::move(client), std::move(args)...);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return ready(std::move(*r));
}

// --- Argument kinds. Each converts one bound argument under its name.

template <std::size_t N>
struct Name {
  // Holds the literal with its closing zero, so N is 5 for "path" and `text` can be passed on as a
  // C string. The member is public because a class type used as a template argument must have only
  // public members.
  char text[N];
  constexpr Name(const char (&s)[N]) {  // NOLINT: implicit on purpose
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// An argument kind is a type with a `type` and a static `get` that either returns the converted
// value or has already raised. The name is part of the type, so Text<"process"> and Text<"path">
// differ only in the argument name handed to the converter.
template <Name N>
struct Text {
  using type = std::string;
  static Conv<type> get(PyObject* o) { return to_text(o, N.text); }
};

template <Name N>
struct Bytes {
  using type = std::string;
  static Conv<type> get(PyObject* o) {
    auto b = to_bytes(o, N.text);
    if (!b) return std::unexpected(b.error());
    // Built from a begin and end pair, so zero bytes inside the data are kept. The string owns its
    // bytes, which lets attempts run without reaching back into the Python object.
    return std::string(b->begin(), b->end());
  }
};

template <Name N>
struct Int64 {
  using type = std::int64_t;
  static Conv<type> get(PyObject* o) { return to_i64(o, N.text); }
};

// Any one JSON value, white space around it allowed; read once per call and
// copied into every attempt.
struct Payload {
  using type = json::Value;
  // The argument name is fixed, since the methods that take a payload all call it payload_json.
  // Text that does not parse raises a usage error here, before any attempt is made.
  static Conv<type> get(PyObject* o) {
    auto text = to_text(o, "payload_json");
    if (!text) return std::unexpected(text.error());
    auto value = json::parse(*text);
    if (!value) {
      raise(LazyError{ExcType::Sandbox, usage_error("invalid JSON payload: " + value.error().text())});
      // Raised says that the Python exception is already set; callers must only return null and
      // not raise again.
      return std::unexpected(Raised{});
    }
    return std::move(*value);
  }
};

template <class... K>
bool convert_args(const Bound& a, std::tuple<typename K::type...>& out) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      auto v = K::get(a[I]);
      if (!v) return false;
      std::get<I>(out) = std::move(*v);
      return true;
    }() && ...);
  }(std::index_sequence_for<K...>{});
}

const sdk::SandboxProxyClient& client_of(PyObject* self) {
  return state_of<ProxyState>(self).client;
}

// A method: converts its arguments in order (the first failure raises, nothing
// is sent), copies the client, and runs `Op` on the chosen path.
template <auto Op, const RetryBudget& B, bool Async, class... K>
PyObject* method(PyObject* self, const Bound& a) {
  std::tuple<typename K::type...> values;
  if (!convert_args<K...>(a, values)) return nullptr;
  using Out = ReadyOf<Op, typename K::type...>;
  // The closure owns a copy of the client and the converted values, so later attempts do not
  // depend on `self` or the bound arguments. It is not mutable, so its members are const and each
  // call copies them into `attempt`. A retry thus starts from the same values as the first try.
  auto make_attempt = [client = client_of(self), values = std::move(values)] {
    return std::apply([&](const auto&... v) { return attempt<Op>(client, v...); }, values);
  };
  auto to_python = [](Out&& r) { return to_py(std::move(r)); };
  // The path is fixed at compile time; operation, budget, attempt and conversion are the same on
  // both sides. The awaitable call is given its result type explicitly.
  if constexpr (Async) {
    return sdk_awaitable_call<Out>(ExcType::Sandbox, B, std::move(make_attempt), to_python);
  } else {
    return sdk_blocking_call(ExcType::Sandbox, B, std::move(make_attempt), to_python);
  }
}

using Process = Text<"process">;
using Path = Text<"path">;

// One table instantiated twice, so the blocking and awaitable forms of a method cannot differ in
// operation, argument kinds or budget. The kinds must stand in the order of the signature text in
// kMethods, because they are matched to arguments by position alone.
template <bool Async>
struct Bodies {
  static constexpr MethodBody start_process = &method<&sdk::sandbox_proxy_start_process, sdk::kSandboxProxyBudget, Async, Payload>;
  static constexpr MethodBody list_processes = &method<&sdk::sandbox_proxy_list_processes, sdk::kSandboxProxyBudget, Async>;
  static constexpr MethodBody get_process = &method<&sdk::sandbox_proxy_get_process, sdk::kSandboxProxyBudget, Async, Process>;
  static constexpr MethodBody kill_process = &method<&sdk::sandbox_proxy_kill_process, sdk::kSandboxProxyBudget, Async, Process>;
  static constexpr MethodBody restart_process = &method<&sdk::sandbox_proxy_restart_process, sdk::kSandboxProxyBudget, Async, Process>;
  // Two kinds, so slot 0 is the process and slot 1 the signal. The signal is converted only to a
  // 64-bit integer here; no narrower range is checked at this point.
  static constexpr MethodBody send_signal = &method<&sdk::sandbox_proxy_send_signal, sdk::kSandboxProxyBudget, Async, Process, Int64<"signal">>;
  static constexpr MethodBody write_stdin = &method<&sdk::sandbox_proxy_write_stdin, sdk::kSandboxProxyBudget, Async, Process, Bytes<"data">>;
  static constexpr MethodBody close_stdin = &method<&sdk::sandbox_proxy_close_stdin, sdk::kSandboxProxyBudget, Async, Process>;
  static constexpr MethodBody get_stdout = &method<&sdk::sandbox_proxy_get_stdout, sdk::kSandboxProxyBudget, Async, Process>;
  static constexpr MethodBody get_stderr = &method<&sdk::sandbox_proxy_get_stderr, sdk::kSandboxProxyBudget, Async, Process>;
  static constexpr MethodBody get_output = &method<&sdk::sandbox_proxy_get_output, sdk::kSandboxProxyBudget, Async, Process>;
  // The three followed streams go through follow_texts, not straight to an sdk operation, and use
  // the follow budget. They share one coroutine and differ only in its template argument.
  static constexpr MethodBody follow_stdout = &method<&follow_texts<sdk::FollowedOutput::Stdout>, sdk::kSandboxProxyFollowBudget, Async, Process>;
  static constexpr MethodBody follow_stderr = &method<&follow_texts<sdk::FollowedOutput::Stderr>, sdk::kSandboxProxyFollowBudget, Async, Process>;
  static constexpr MethodBody follow_output = &method<&follow_texts<sdk::FollowedOutput::Both>, sdk::kSandboxProxyFollowBudget, Async, Process>;
  // Goes through read_file_bytes above, which reserves the leading room that the TraceBytes
  // conversion relies on.
  static constexpr MethodBody read_file = &method<&read_file_bytes, sdk::kSandboxProxyBudget, Async, Path>;
  static constexpr MethodBody write_file = &method<&sdk::sandbox_proxy_write_file, sdk::kSandboxProxyBudget, Async, Path, Bytes<"content">>;
  static constexpr MethodBody upload_file = &method<&sdk::sandbox_proxy_upload_file, sdk::kSandboxProxyBudget, Async, Path, Text<"local_path">>;
  static constexpr MethodBody delete_file = &method<&sdk::sandbox_proxy_delete_file, sdk::kSandboxProxyBudget, Async, Path>;
  static constexpr MethodBody list_directory = &method<&sdk::sandbox_proxy_list_directory, sdk::kSandboxProxyBudget, Async, Path>;
  static constexpr MethodBody create_pty_session = &method<&sdk::sandbox_proxy_create_pty_session, sdk::kSandboxProxyBudget, Async, Payload>;
  // Takes a budget of its own, unlike the other request methods, which share kSandboxProxyBudget.
  static constexpr MethodBody run_process = &method<&sdk::sandbox_proxy_run_process, sdk::kSandboxProxyRunBudget, Async, Payload>;
  static constexpr MethodBody health = &method<&sdk::sandbox_proxy_check_health, sdk::kSandboxProxyBudget, Async>;
  static constexpr MethodBody info = &method<&sdk::sandbox_proxy_get_info, sdk::kSandboxProxyBudget, Async>;
};
using Blocking = Bodies<false>;
using Awaitable = Bodies<true>;

// Leaves the state untouched: it can be called repeatedly, and methods called afterwards still
// find their client.
PyObject* close(PyObject*, const Bound&) { return py_none(); }
PyObject* base_url(PyObject* self, const Bound&) { return py_str(state_of<ProxyState>(self).base_url); }

// The arguments shared by the constructor and connect_proxy, after the
// endpoint has been resolved and the time-out checked.
struct Resolved {
  sdk::SandboxProxyEndpoint endpoint;
  // Empty when the caller gave no time-out; otherwise it has passed the check in `resolve`.
  std::optional<Seconds> timeout;
};

// Resolves the endpoint, then checks the time-out (a bad URL is reported
// first). `timeout` is the converted float, when one was given.
std::expected<Resolved, Raised> resolve(const std::string& proxy_url, const std::string& sandbox_id,
                                        const std::optional<double>& timeout) {
  // Used by both construct and connect_proxy, so that the same bad input gives the same error, in
  // the same order, by either route. An endpoint error is still unraised and is raised here; the
  // time-out check reports as Raised.
  auto endpoint = sdk::resolve_sandbox_proxy_endpoint(proxy_url, sandbox_id);
  if (!endpoint) {
    raise(lazy_client_error(ExcType::Sandbox, endpoint.error()));
    return std::unexpected(Raised{});
  }
  auto checked = check_request_timeout_sec(timeout);
  if (!checked) return std::unexpected(checked.error());
  return Resolved{std::move(*endpoint), *checked};
}

// Empties `r`: host override, sandbox id header and base URL are all moved out. A caller must
// therefore build its transport, which needs the base URL, before calling this.
std::unique_ptr<ProxyState> make_state(sdk::HttpTransport transport, Resolved&& r,
                                       std::optional<std::string> routing_hint) {
  auto s = std::make_unique<ProxyState>(ProxyState{
      sdk::SandboxProxyClient{std::move(transport), std::move(r.endpoint.host_override),
                              std::move(routing_hint), std::move(r.endpoint.sandbox_id_header)},
      std::move(r.endpoint.base_url)});
  return s;
}

// Slots follow the signature in kInfo: 0 and 1 are the URL and sandbox id, 2 to 6 the client
// options, 7 the time-out. All conversions come before `resolve`, so an argument that fails to
// convert is reported ahead of a bad URL, and no transport is opened until everything has been
// checked.
std::expected<NativeState, Raised> construct(const Bound& a) {
  auto proxy_url = to_text(a[0], "proxy_url");
  if (!proxy_url) return std::unexpected(proxy_url.error());
  auto sandbox_id = to_text(a[1], "sandbox_id");
  if (!sandbox_id) return std::unexpected(sandbox_id.error());
  // Reads the five options from slot 2 on. The one named here, routing_hint, comes back in `extra`
  // and goes to the proxy client.
  auto options = to_client_options(a, 2, "routing_hint");
  if (!options) return std::unexpected(options.error());
  auto secs = to_request_timeout_sec(a, 7);
  if (!secs) return std::unexpected(secs.error());
  auto resolved = resolve(*proxy_url, *sandbox_id, *secs);
  if (!resolved) return std::unexpected(resolved.error());
  // The transport is built on the resolved base URL, not on the proxy_url text as given. `options`
  // is still whole here; its `extra` is moved out only in the return below.
  auto transport = open_transport(
      with_client_options(sdk::HttpTransportConfig(resolved->endpoint.base_url), *options, resolved->timeout),
      ExcType::Sandbox);
  if (!transport) return std::unexpected(transport.error());
  return NativeState::of(make_state(std::move(*transport), std::move(*resolved), std::move(options->extra)));
}

// Each row holds the Python name, the signature text, a flag and the body. The flag is true
// exactly for the rows whose signature has nothing after $self. CPython reads the part before "--"
// as the text signature, so it must keep that form. A new method needs its entry in Bodies and a
// row for each path; close and base_url have only the plain one, as they do no request.
constexpr MethodRow kMethods[] = {
    {"close", "close($self)\n--\n\n", true, &close},
    {"base_url", "base_url($self)\n--\n\n", true, &base_url},
    {"start_process_json", "start_process_json($self, payload_json)\n--\n\n", false, Blocking::start_process},
    {"list_processes_json", "list_processes_json($self)\n--\n\n", true, Blocking::list_processes},
    {"get_process_json", "get_process_json($self, process)\n--\n\n", false, Blocking::get_process},
    {"kill_process", "kill_process($self, process)\n--\n\n", false, Blocking::kill_process},
    {"restart_process_json", "restart_process_json($self, process)\n--\n\n", false, Blocking::restart_process},
    {"send_signal_json", "send_signal_json($self, process, signal)\n--\n\n", false, Blocking::send_signal},
    {"write_stdin", "write_stdin($self, process, data)\n--\n\n", false, Blocking::write_stdin},
    {"close_stdin", "close_stdin($self, process)\n--\n\n", false, Blocking::close_stdin},
    {"get_stdout_json", "get_stdout_json($self, process)\n--\n\n", false, Blocking::get_stdout},
    {"get_stderr_json", "get_stderr_json($self, process)\n--\n\n", false, Blocking::get_stderr},
    {"get_output_json", "get_output_json($self, process)\n--\n\n", false, Blocking::get_output},
    {"follow_stdout_json", "follow_stdout_json($self, process)\n--\n\n", false, Blocking::follow_stdout},
    {"follow_stderr_json", "follow_stderr_json($self, process)\n--\n\n", false, Blocking::follow_stderr},
    {"follow_output_json", "follow_output_json($self, process)\n--\n\n", false, Blocking::follow_output},
    {"read_file_bytes", "read_file_bytes($self, path)\n--\n\n", false, Blocking::read_file},
    {"write_file", "write_file($self, path, content)\n--\n\n", false, Blocking::write_file},
    {"upload_file", "upload_file($self, path, local_path)\n--\n\n", false, Blocking::upload_file},
    {"delete_file", "delete_file($self, path)\n--\n\n", false, Blocking::delete_file},
    {"list_directory_json", "list_directory_json($self, path)\n--\n\n", false, Blocking::list_directory},
    {"create_pty_session_json", "create_pty_session_json($self, payload_json)\n--\n\n", false, Blocking::create_pty_session},
    {"run_process_json", "run_process_json($self, payload_json)\n--\n\n", false, Blocking::run_process},
    {"health_json", "health_json($self)\n--\n\n", true, Blocking::health},
    {"info_json", "info_json($self)\n--\n\n", true, Blocking::info},
    {"start_process_json_async", "start_process_json_async($self, payload_json)\n--\n\n", false, Awaitable::start_process},
    {"list_processes_json_async", "list_processes_json_async($self)\n--\n\n", true, Awaitable::list_processes},
    {"get_process_json_async", "get_process_json_async($self, process)\n--\n\n", false, Awaitable::get_process},
    {"kill_process_async", "kill_process_async($self, process)\n--\n\n", false, Awaitable::kill_process},
    {"restart_process_json_async", "restart_process_json_async($self, process)\n--\n\n", false, Awaitable::restart_process},
    {"send_signal_json_async", "send_signal_json_async($self, process, signal)\n--\n\n", false, Awaitable::send_signal},
    {"write_stdin_async", "write_stdin_async($self, process, data)\n--\n\n", false, Awaitable::write_stdin},
    {"close_stdin_async", "close_stdin_async($self, process)\n--\n\n", false, Awaitable::close_stdin},
    {"get_stdout_json_async", "get_stdout_json_async($self, process)\n--\n\n", false, Awaitable::get_stdout},
    {"get_stderr_json_async", "get_stderr_json_async($self, process)\n--\n\n", false, Awaitable::get_stderr},
    {"get_output_json_async", "get_output_json_async($self, process)\n--\n\n", false, Awaitable::get_output},
    {"follow_stdout_json_async", "follow_stdout_json_async($self, process)\n--\n\n", false, Awaitable::follow_stdout},
    {"follow_stderr_json_async", "follow_stderr_json_async($self, process)\n--\n\n", false, Awaitable::follow_stderr},
    {"follow_output_json_async", "follow_output_json_async($self, process)\n--\n\n", false, Awaitable::follow_output},
    {"read_file_bytes_async", "read_file_bytes_async($self, path)\n--\n\n", false, Awaitable::read_file},
    {"write_file_async", "write_file_async($self, path, content)\n--\n\n", false, Awaitable::write_file},
    {"upload_file_async", "upload_file_async($self, path, local_path)\n--\n\n", false, Awaitable::upload_file},
    {"delete_file_async", "delete_file_async($self, path)\n--\n\n", false, Awaitable::delete_file},
    {"list_directory_json_async", "list_directory_json_async($self, path)\n--\n\n", false, Awaitable::list_directory},
    {"create_pty_session_json_async", "create_pty_session_json_async($self, payload_json)\n--\n\n", false, Awaitable::create_pty_session},
    {"run_process_json_async", "run_process_json_async($self, payload_json)\n--\n\n", false, Awaitable::run_process},
    {"health_json_async", "health_json_async($self)\n--\n\n", true, Awaitable::health},
    {"info_json_async", "info_json_async($self)\n--\n\n", true, Awaitable::info},
};

// The order of the parameters in the signature is what `construct` relies on when it reads slots
// by number; changing one means changing the other.
constexpr ClassInfo kInfo{
    "CloudSandboxProxyClient",
    "CloudSandboxProxyClient(proxy_url, sandbox_id, api_key=None, organization_id=None, "
    "project_id=None, routing_hint=None, user_agent=None, request_timeout_sec=None)\n--\n\n",
    ExcType::Sandbox, &construct, kMethods, {}};

// An instance made without the constructor, as connect_proxy makes them.
PyObject* new_instance(std::unique_ptr<ProxyState> state) {
  PyObject* t = cloud_sandbox_proxy_client_type();
  if (t == nullptr) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(t);
  // Made before the Python object, so nothing between the allocation and storing the state can
  // throw and leave an instance without one. If the allocation fails, the holder frees the state
  // on return.
  auto holder = std::make_unique<NativeState>(NativeState::of(std::move(state)));
  // Allocates directly from the type, so neither tp_new nor tp_init runs and `construct` is not
  // called.
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  auto* inst = reinterpret_cast<Instance*>(obj);
  // Ownership passes from the holder to the instance here; nothing in this function may free the
  // state afterwards.
  inst->state = holder.release();
  return obj;
}

}  // namespace
}  // namespace proxy_client_class

PyObject* cloud_sandbox_proxy_client_type() { return ClassGlue<proxy_client_class::kInfo>::type(); }

// Slots are 0 proxy_url, 1 sandbox_id, 2 routing_hint and 3 the time-out. There are no key or user
// agent arguments as in the constructor, because the transport is derived from the sandbox
// client's and not opened anew. As there, all conversions come before the URL is resolved.
PyObject* connect_proxy(PyObject* self, const Bound& a) {
  using namespace proxy_client_class;
  auto proxy_url = to_text(a[0], "proxy_url");
  if (!proxy_url) return nullptr;
  auto sandbox_id = to_text(a[1], "sandbox_id");
  if (!sandbox_id) return nullptr;
  auto routing_hint = to_optional_text(a[2], "routing_hint");
  if (!routing_hint) return nullptr;
  auto secs = to_request_timeout_sec(a, 3);
  if (!secs) return nullptr;
  auto resolved = resolve(*proxy_url, *sandbox_id, *secs);
  if (!resolved) return nullptr;
  // Has to run before make_state below, which moves the base URL out of `resolved`.
  sdk::HttpTransport transport =
      sandbox_api_transport(self).with_base_url(resolved->endpoint.base_url);
  // The sandbox client's own time-out is never carried over.
  transport.set_request_timeout(to_request_timeout(resolved->timeout));
  return new_instance(make_state(std::move(transport), std::move(*resolved), std::move(*routing_hint)));
}

}  // namespace cloud::py
