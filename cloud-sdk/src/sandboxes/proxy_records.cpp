#include "sandboxes/proxy_records.h"

#include "foundation/json/record.h"
#include "foundation/json/writer.h"

// ---- Record tables -------------------------------------------------------

namespace cloud::json {

using sdk::DaemonInfo;
using sdk::DirectoryEntry;
using sdk::HealthCheckType;
using sdk::HealthResponse;
using sdk::ListDirectoryResponse;
using sdk::ListProcessesResponse;
using sdk::ManagedProcessStatus;
using sdk::OutputEvent;
using sdk::OutputResponse;
using sdk::ProcessHealthCheck;
using sdk::ProcessHealthStatus;
using sdk::ProcessInfo;
using sdk::ProcessManagedInfo;
using sdk::RestartPolicy;
using sdk::RestartPolicyConfig;
using sdk::RunProcessEvent;
using sdk::SendSignalResponse;
using sdk::SupervisedProcessExit;

template <>
struct Enum<RestartPolicy> {
  static constexpr bool unit_objects = true;
  static constexpr std::pair<std::string_view, RestartPolicy> values[] = {
      {"never", RestartPolicy::Never},
      {"on_failure", RestartPolicy::OnFailure},
      {"always", RestartPolicy::Always}};
};
template <>
struct Enum<HealthCheckType> {
  static constexpr bool unit_objects = true;
  static constexpr std::pair<std::string_view, HealthCheckType> values[] = {
      {"http", HealthCheckType::Http}, {"tcp", HealthCheckType::Tcp}};
};
template <>
struct Enum<ManagedProcessStatus> {
  static constexpr bool unit_objects = true;
  static constexpr std::pair<std::string_view, ManagedProcessStatus> values[] = {
      {"starting", ManagedProcessStatus::Starting},
      {"running", ManagedProcessStatus::Running},
      {"backing_off", ManagedProcessStatus::BackingOff},
      {"stopped", ManagedProcessStatus::Stopped}};
};
template <>
struct Enum<ProcessHealthStatus> {
  static constexpr bool unit_objects = true;
  static constexpr std::pair<std::string_view, ProcessHealthStatus> values[] = {
      {"disabled", ProcessHealthStatus::Disabled},
      {"starting", ProcessHealthStatus::Starting},
      {"healthy", ProcessHealthStatus::Healthy},
      {"unhealthy", ProcessHealthStatus::Unhealthy}};
};

template <>
struct Record<RestartPolicyConfig> {
  static constexpr std::string_view name = "struct RestartPolicyConfig";
  static constexpr auto fields = std::tuple{
      field<&RestartPolicyConfig::policy>("policy").defaulted(),
      field<&RestartPolicyConfig::max_restarts>("max_restarts"),
      field<&RestartPolicyConfig::initial_backoff_ms>("initial_backoff_ms").defaulted(),
      field<&RestartPolicyConfig::max_backoff_ms>("max_backoff_ms").defaulted(),
  };
};

template <>
struct Record<ProcessHealthCheck> {
  static constexpr std::string_view name = "struct ProcessHealthCheck";
  static constexpr auto fields = std::tuple{
      field<&ProcessHealthCheck::type>("type"),
      field<&ProcessHealthCheck::port>("port"),
      field<&ProcessHealthCheck::path>("path"),
      field<&ProcessHealthCheck::initial_delay_ms>("initial_delay_ms").defaulted(),
      field<&ProcessHealthCheck::interval_ms>("interval_ms").defaulted(),
      field<&ProcessHealthCheck::timeout_ms>("timeout_ms").defaulted(),
      field<&ProcessHealthCheck::failure_threshold>("failure_threshold").defaulted(),
  };
};

template <>
struct Record<SupervisedProcessExit> {
  static constexpr std::string_view name = "struct SupervisedProcessExit";
  static constexpr auto fields = std::tuple{
      field<&SupervisedProcessExit::exit_code>("exit_code"),
      field<&SupervisedProcessExit::signal>("signal"),
      field<&SupervisedProcessExit::oom_killed>("oom_killed").defaulted(),
      field<&SupervisedProcessExit::ended_at>("ended_at"),
  };
};

template <>
struct Record<ProcessManagedInfo> {
  static constexpr std::string_view name = "struct ProcessManagedInfo";
  static constexpr auto fields = std::tuple{
      field<&ProcessManagedInfo::id>("id"),
      field<&ProcessManagedInfo::name>("name"),
      field<&ProcessManagedInfo::status>("status"),
      field<&ProcessManagedInfo::restart_count>("restart_count"),
      field<&ProcessManagedInfo::restart>("restart"),
      field<&ProcessManagedInfo::health_check>("health_check"),
      field<&ProcessManagedInfo::health_status>("health_status"),
      field<&ProcessManagedInfo::consecutive_health_failures>("consecutive_health_failures"),
      field<&ProcessManagedInfo::last_exit>("last_exit"),
      field<&ProcessManagedInfo::last_error>("last_error"),
      field<&ProcessManagedInfo::next_restart_at>("next_restart_at"),
  };
};

template <>
struct Record<ProcessInfo> {
  static constexpr std::string_view name = "struct ProcessInfo";
  static constexpr auto fields = std::tuple{
      field<&ProcessInfo::handle>("handle"),
      field<&ProcessInfo::pid>("pid"),
      field<&ProcessInfo::status>("status"),
      field<&ProcessInfo::exit_code>("exit_code"),
      field<&ProcessInfo::signal>("signal"),
      field<&ProcessInfo::oom_killed>("oom_killed").defaulted(),
      field<&ProcessInfo::stdin_writable>("stdin_writable").defaulted(),
      field<&ProcessInfo::command>("command"),
      field<&ProcessInfo::args>("args").defaulted(),
      field<&ProcessInfo::started_at>("started_at"),
      field<&ProcessInfo::ended_at>("ended_at"),
      field<&ProcessInfo::managed>("managed"),
  };
};

template <>
struct Record<ListProcessesResponse> {
  static constexpr std::string_view name = "struct ListProcessesResponse";
  static constexpr auto fields = std::tuple{
      field<&ListProcessesResponse::processes>("processes"),
  };
};

template <>
struct Record<SendSignalResponse> {
  static constexpr std::string_view name = "struct SendSignalResponse";
  static constexpr auto fields = std::tuple{
      field<&SendSignalResponse::success>("success"),
  };
};

template <>
struct Record<OutputResponse> {
  static constexpr std::string_view name = "struct OutputResponse";
  static constexpr auto fields = std::tuple{
      field<&OutputResponse::pid>("pid"),
      field<&OutputResponse::lines>("lines"),
      field<&OutputResponse::line_count>("line_count"),
  };
};

template <>
struct Record<OutputEvent> {
  static constexpr std::string_view name = "struct OutputEvent";
  static constexpr auto fields = std::tuple{
      field<&OutputEvent::line>("line"),
      field<&OutputEvent::timestamp>("timestamp"),
      field<&OutputEvent::stream>("stream"),
  };
};

template <>
struct Record<RunProcessEvent::Started> {
  static constexpr std::string_view name = "struct Started";
  static constexpr auto fields = std::tuple{
      field<&RunProcessEvent::Started::pid>("pid"),
      field<&RunProcessEvent::Started::started_at>("started_at"),
  };
};

template <>
struct Record<RunProcessEvent::Exited> {
  static constexpr std::string_view name = "struct Exited";
  static constexpr auto fields = std::tuple{
      field<&RunProcessEvent::Exited::exit_code>("exit_code"),
      field<&RunProcessEvent::Exited::signal>("signal"),
      field<&RunProcessEvent::Exited::oom_killed>("oom_killed").defaulted(),
  };
};

template <>
struct Record<DirectoryEntry> {
  static constexpr std::string_view name = "struct DirectoryEntry";
  static constexpr auto fields = std::tuple{
      field<&DirectoryEntry::name>("name"),
      field<&DirectoryEntry::is_dir>("is_dir"),
      field<&DirectoryEntry::size>("size"),
      field<&DirectoryEntry::modified_at>("modified_at"),
  };
};

template <>
struct Record<ListDirectoryResponse> {
  static constexpr std::string_view name = "struct ListDirectoryResponse";
  static constexpr auto fields = std::tuple{
      field<&ListDirectoryResponse::path>("path"),
      field<&ListDirectoryResponse::entries>("entries"),
  };
};

template <>
struct Record<DaemonInfo> {
  static constexpr std::string_view name = "struct DaemonInfo";
  static constexpr auto fields = std::tuple{
      field<&DaemonInfo::version>("version"),
      field<&DaemonInfo::uptime_secs>("uptime_secs"),
      field<&DaemonInfo::running_processes>("running_processes"),
      field<&DaemonInfo::total_processes>("total_processes"),
  };
};

template <>
struct Record<HealthResponse> {
  static constexpr std::string_view name = "struct HealthResponse";
  static constexpr auto fields = std::tuple{
      field<&HealthResponse::healthy>("healthy"),
  };
};

}  // namespace cloud::json

namespace cloud::sdk {

std::string_view to_string(RestartPolicy v) noexcept {
  switch (v) {
    case RestartPolicy::Never: return "never";
    case RestartPolicy::OnFailure: return "on_failure";
    case RestartPolicy::Always: return "always";
  }
  return "";
}

std::string_view to_string(HealthCheckType v) noexcept {
  switch (v) {
    case HealthCheckType::Http: return "http";
    case HealthCheckType::Tcp: return "tcp";
  }
  return "";
}

std::string_view to_string(ManagedProcessStatus v) noexcept {
  switch (v) {
    case ManagedProcessStatus::Starting: return "starting";
    case ManagedProcessStatus::Running: return "running";
    case ManagedProcessStatus::BackingOff: return "backing_off";
    case ManagedProcessStatus::Stopped: return "stopped";
  }
  return "";
}

std::string_view to_string(ProcessHealthStatus v) noexcept {
  switch (v) {
    case ProcessHealthStatus::Disabled: return "disabled";
    case ProcessHealthStatus::Starting: return "starting";
    case ProcessHealthStatus::Healthy: return "healthy";
    case ProcessHealthStatus::Unhealthy: return "unhealthy";
  }
  return "";
}


// ---- Readers ---------------------------------------------------------------

void sort_json_objects(json::Value& v) {
  if (v.is_array()) {
    for (auto& item : v.as_array()) sort_json_objects(item);
  } else if (v.is_object()) {
    auto& obj = v.as_object();
    if (obj.order() != json::ObjectOrder::Sorted) {
      json::Object sorted(json::ObjectOrder::Sorted);
      for (auto& [key, value] : obj.entries()) sorted.insert(std::move(key), std::move(value));
      obj = std::move(sorted);
    }
    for (auto& entry : obj.entries()) sort_json_objects(entry.second);
  }
}

namespace {

void sort_values(std::optional<json::Value>& v) {
  if (v) sort_json_objects(*v);
}

void sort_values(ProcessInfo& p) {
  sort_json_objects(p.started_at);
  sort_values(p.ended_at);
  if (p.managed) {
    sort_values(p.managed->next_restart_at);
    if (p.managed->last_exit) sort_json_objects(p.managed->last_exit->ended_at);
  }
}
void sort_values(ListProcessesResponse& r) {
  for (auto& p : r.processes) sort_values(p);
}
void sort_values(OutputEvent& e) { sort_json_objects(e.timestamp); }
void sort_values(ListDirectoryResponse& r) {
  for (auto& e : r.entries) sort_values(e.modified_at);
}
template <class T>
void sort_values(T&) {}

// The first JSON value of a body; what follows it is not looked at.
template <class T>
std::expected<T, json::PathError> read_first(std::string_view text) {
  json::TextReader reader(text);
  T value{};
  if (!json::Codec<T>::read(reader, value)) {
    return std::unexpected(json::PathError{reader.path(), std::move(reader.err)});
  }
  sort_values(value);
  return value;
}

}  // namespace

std::expected<ProcessInfo, json::PathError> decode_process_info_text(std::string_view text) {
  return read_first<ProcessInfo>(text);
}
std::expected<ListProcessesResponse, json::PathError> decode_list_processes_text(
    std::string_view text) {
  return read_first<ListProcessesResponse>(text);
}
std::expected<SendSignalResponse, json::PathError> decode_send_signal_text(std::string_view text) {
  return read_first<SendSignalResponse>(text);
}
std::expected<OutputResponse, json::PathError> decode_output_response_text(std::string_view text) {
  return read_first<OutputResponse>(text);
}
std::expected<ListDirectoryResponse, json::PathError> decode_list_directory_text(
    std::string_view text) {
  return read_first<ListDirectoryResponse>(text);
}
std::expected<DaemonInfo, json::PathError> decode_daemon_info_text(std::string_view text) {
  return read_first<DaemonInfo>(text);
}
std::expected<HealthResponse, json::PathError> decode_health_response_text(std::string_view text) {
  return read_first<HealthResponse>(text);
}

std::expected<json::Value, json::PathError> decode_json_value_text(std::string_view text) {
  json::TextReader reader(text);
  json::Value value;
  if (!reader.value_tree(value, json::ObjectOrder::Sorted)) {
    return std::unexpected(json::PathError{reader.path(), std::move(reader.err)});
  }
  return value;
}

json::Result<OutputEvent> decode_output_event(std::string_view text) {
  auto event = json::read<OutputEvent>(text);
  if (event) sort_values(*event);
  return event;
}

std::optional<RunProcessEvent> decode_run_process_event(std::string_view text) {
  // Insertion order keeps a repeated key visible to the record readers.
  auto tree = json::parse(text, json::ObjectOrder::Insertion);
  if (!tree) return std::nullopt;
  if (auto started = json::from_value<RunProcessEvent::Started>(*tree)) {
    sort_json_objects(started->started_at);
    return RunProcessEvent{std::move(*started)};
  }
  if (auto output = json::from_value<OutputEvent>(*tree)) {
    sort_values(*output);
    return RunProcessEvent{std::move(*output)};
  }
  auto exited = json::from_value<RunProcessEvent::Exited>(*tree);
  if (!exited || (!exited->exit_code && !exited->signal)) return std::nullopt;
  return RunProcessEvent{std::move(*exited)};
}

namespace {

using json::Object;
using json::ObjectOrder;
using json::Value;
using json::Writer;

// --- Field-order text writers.

template <class T>
void opt_i64(Writer& w, const std::optional<T>& v) {
  if (v) {
    w.i64(*v);
  } else {
    w.null();
  }
}

void opt_u64(Writer& w, const std::optional<std::uint32_t>& v) {
  if (v) {
    w.u64(*v);
  } else {
    w.null();
  }
}

void opt_value(Writer& w, const std::optional<Value>& v) {
  if (v) {
    w.value(*v);
  } else {
    w.null();
  }
}

void write_restart(Writer& w, const RestartPolicyConfig& r) {
  w.begin_object();
  w.key("policy");
  w.string(to_string(r.policy));
  w.key("max_restarts");
  opt_u64(w, r.max_restarts);
  w.key("initial_backoff_ms");
  w.u64(r.initial_backoff_ms);
  w.key("max_backoff_ms");
  w.u64(r.max_backoff_ms);
  w.end_object();
}

void write_health_check(Writer& w, const ProcessHealthCheck& h) {
  w.begin_object();
  w.key("type");
  w.string(to_string(h.type));
  w.key("port");
  w.u64(h.port);
  w.key("path");
  w.string_or_null(h.path);
  w.key("initial_delay_ms");
  w.u64(h.initial_delay_ms);
  w.key("interval_ms");
  w.u64(h.interval_ms);
  w.key("timeout_ms");
  w.u64(h.timeout_ms);
  w.key("failure_threshold");
  w.u64(h.failure_threshold);
  w.end_object();
}

void write_exit(Writer& w, const SupervisedProcessExit& e) {
  w.begin_object();
  w.key("exit_code");
  opt_i64(w, e.exit_code);
  w.key("signal");
  opt_i64(w, e.signal);
  w.key("oom_killed");
  w.boolean(e.oom_killed);
  w.key("ended_at");
  w.value(e.ended_at);
  w.end_object();
}

void write_managed(Writer& w, const ProcessManagedInfo& m) {
  w.begin_object();
  w.key("id");
  w.string(m.id);
  w.key("name");
  w.string_or_null(m.name);
  w.key("status");
  w.string(to_string(m.status));
  w.key("restart_count");
  w.u64(m.restart_count);
  w.key("restart");
  write_restart(w, m.restart);
  w.key("health_check");
  if (m.health_check) {
    write_health_check(w, *m.health_check);
  } else {
    w.null();
  }
  w.key("health_status");
  w.string(to_string(m.health_status));
  w.key("consecutive_health_failures");
  w.u64(m.consecutive_health_failures);
  w.key("last_exit");
  if (m.last_exit) {
    write_exit(w, *m.last_exit);
  } else {
    w.null();
  }
  w.key("last_error");
  w.string_or_null(m.last_error);
  w.key("next_restart_at");
  opt_value(w, m.next_restart_at);
  w.end_object();
}

void write_process_info(Writer& w, const ProcessInfo& p) {
  w.begin_object();
  w.key("handle");
  opt_i64(w, p.handle);
  w.key("pid");
  w.i64(p.pid);
  w.key("status");
  w.string(p.status);
  w.key("exit_code");
  opt_i64(w, p.exit_code);
  w.key("signal");
  opt_i64(w, p.signal);
  w.key("oom_killed");
  w.boolean(p.oom_killed);
  w.key("stdin_writable");
  w.boolean(p.stdin_writable);
  w.key("command");
  w.string(p.command);
  w.key("args");
  w.begin_array();
  for (const auto& a : p.args) w.string(a);
  w.end_array();
  w.key("started_at");
  w.value(p.started_at);
  w.key("ended_at");
  opt_value(w, p.ended_at);
  w.key("managed");
  if (p.managed) {
    write_managed(w, *p.managed);
  } else {
    w.null();
  }
  w.end_object();
}

void write_output_event(Writer& w, const OutputEvent& e) {
  w.begin_object();
  w.key("line");
  w.string(e.line);
  w.key("timestamp");
  w.value(e.timestamp);
  w.key("stream");
  w.string_or_null(e.stream);
  w.end_object();
}

// --- Sorted-object values.

Value opt_to_value(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(); }
Value opt_to_value(const std::optional<std::uint32_t>& v) { return v ? Value(*v) : Value(); }
Value opt_to_value(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
Value opt_to_value(const std::optional<Value>& v) { return v ? *v : Value(); }

Value restart_to_value(const RestartPolicyConfig& r) {
  Object o(ObjectOrder::Sorted);
  o.insert("policy", Value(to_string(r.policy)));
  o.insert("max_restarts", opt_to_value(r.max_restarts));
  o.insert("initial_backoff_ms", Value(r.initial_backoff_ms));
  o.insert("max_backoff_ms", Value(r.max_backoff_ms));
  return Value(std::move(o));
}

Value health_check_to_value(const ProcessHealthCheck& h) {
  Object o(ObjectOrder::Sorted);
  o.insert("type", Value(to_string(h.type)));
  o.insert("port", Value(h.port));
  o.insert("path", opt_to_value(h.path));
  o.insert("initial_delay_ms", Value(h.initial_delay_ms));
  o.insert("interval_ms", Value(h.interval_ms));
  o.insert("timeout_ms", Value(h.timeout_ms));
  o.insert("failure_threshold", Value(h.failure_threshold));
  return Value(std::move(o));
}

Value exit_to_value(const SupervisedProcessExit& e) {
  Object o(ObjectOrder::Sorted);
  o.insert("exit_code", opt_to_value(e.exit_code));
  o.insert("signal", opt_to_value(e.signal));
  o.insert("oom_killed", Value(e.oom_killed));
  o.insert("ended_at", e.ended_at);
  return Value(std::move(o));
}

Value managed_to_value(const ProcessManagedInfo& m) {
  Object o(ObjectOrder::Sorted);
  o.insert("id", Value(m.id));
  o.insert("name", opt_to_value(m.name));
  o.insert("status", Value(to_string(m.status)));
  o.insert("restart_count", Value(m.restart_count));
  o.insert("restart", restart_to_value(m.restart));
  o.insert("health_check", m.health_check ? health_check_to_value(*m.health_check) : Value());
  o.insert("health_status", Value(to_string(m.health_status)));
  o.insert("consecutive_health_failures", Value(m.consecutive_health_failures));
  o.insert("last_exit", m.last_exit ? exit_to_value(*m.last_exit) : Value());
  o.insert("last_error", opt_to_value(m.last_error));
  o.insert("next_restart_at", opt_to_value(m.next_restart_at));
  return Value(std::move(o));
}

Value process_to_value(const ProcessInfo& p) {
  Object o(ObjectOrder::Sorted);
  o.insert("handle", opt_to_value(p.handle));
  o.insert("pid", Value(p.pid));
  o.insert("status", Value(p.status));
  o.insert("exit_code", opt_to_value(p.exit_code));
  o.insert("signal", opt_to_value(p.signal));
  o.insert("oom_killed", Value(p.oom_killed));
  o.insert("stdin_writable", Value(p.stdin_writable));
  o.insert("command", Value(p.command));
  Value::Array args;
  args.reserve(p.args.size());
  for (const auto& a : p.args) args.emplace_back(a);
  o.insert("args", Value(std::move(args)));
  o.insert("started_at", p.started_at);
  o.insert("ended_at", opt_to_value(p.ended_at));
  o.insert("managed", p.managed ? managed_to_value(*p.managed) : Value());
  return Value(std::move(o));
}

}  // namespace

std::string encode_process_info(const ProcessInfo& info) {
  std::string out;
  Writer w(out);
  write_process_info(w, info);
  return out;
}

Value process_info_to_value(std::span<const ProcessInfo> infos) {
  Value::Array arr;
  arr.reserve(infos.size());
  for (const auto& p : infos) arr.push_back(process_to_value(p));
  return Value(std::move(arr));
}

std::string encode_send_signal_response(const SendSignalResponse& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("success");
  w.boolean(r.success);
  w.end_object();
  return out;
}

std::string encode_output_response(const OutputResponse& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("pid");
  w.i64(r.pid);
  w.key("lines");
  w.begin_array();
  for (const auto& l : r.lines) w.string(l);
  w.end_array();
  w.key("line_count");
  w.i64(r.line_count);
  w.end_object();
  return out;
}

void encode_output_event(const OutputEvent& e, std::string& out) {
  Writer w(out);
  write_output_event(w, e);
}

std::string encode_output_event(const OutputEvent& e) {
  std::string out;
  encode_output_event(e, out);
  return out;
}

std::string encode_run_process_event(const RunProcessEvent& e) {
  std::string out;
  if (const auto* s = std::get_if<RunProcessEvent::Started>(&e.event)) {
    Writer w(out);
    w.begin_object();
    w.key("pid");
    w.i64(s->pid);
    w.key("started_at");
    w.value(s->started_at);
    w.end_object();
  } else if (const auto* o = std::get_if<OutputEvent>(&e.event)) {
    encode_output_event(*o, out);
  } else {
    const auto& x = std::get<RunProcessEvent::Exited>(e.event);
    Writer w(out);
    w.begin_object();
    w.key("exit_code");
    opt_i64(w, x.exit_code);
    w.key("signal");
    opt_i64(w, x.signal);
    w.key("oom_killed");
    w.boolean(x.oom_killed);
    w.end_object();
  }
  return out;
}

std::string encode_list_directory_response(const ListDirectoryResponse& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("path");
  w.string(r.path);
  w.key("entries");
  w.begin_array();
  for (const auto& e : r.entries) {
    w.begin_object();
    w.key("name");
    w.string(e.name);
    w.key("is_dir");
    w.boolean(e.is_dir);
    w.key("size");
    opt_i64(w, e.size);
    w.key("modified_at");
    opt_value(w, e.modified_at);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

std::string encode_daemon_info(const DaemonInfo& d) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("version");
  w.string(d.version);
  w.key("uptime_secs");
  w.i64(d.uptime_secs);
  w.key("running_processes");
  w.i64(d.running_processes);
  w.key("total_processes");
  w.i64(d.total_processes);
  w.end_object();
  return out;
}

std::string encode_health_response(const HealthResponse& h) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("healthy");
  w.boolean(h.healthy);
  w.end_object();
  return out;
}

std::string encode_blob_sign_request(const BlobSignRequest& r) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("target");
  w.begin_object();
  w.key("kind");
  if (const auto* b = std::get_if<BlobSignTarget::Blob>(&r.target.target)) {
    w.string("blob");
    w.key("uri");
    w.string(b->uri);
  } else {
    w.string("artifact");
    w.key("rel_path");
    w.string(std::get<BlobSignTarget::Artifact>(r.target.target).rel_path);
  }
  w.end_object();
  w.key("op");
  w.begin_object();
  w.key("kind");
  if (std::holds_alternative<BlobSignOp::GetBlob>(r.op.op)) {
    w.string("get_blob");
  } else {
    w.string("put_artifact");
    const auto& hint = std::get<BlobSignOp::PutArtifact>(r.op.op).multipart_hint;
    if (hint) {
      w.key("multipart_hint");
      w.begin_object();
      w.key("max_parts");
      w.u64(hint->max_parts);
      w.key("part_size_bytes");
      w.u64(hint->part_size_bytes);
      w.end_object();
    }
  }
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace cloud::sdk
