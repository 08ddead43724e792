/*
 * Maps the sandbox daemon's process, output, directory and health records, and the blob signing
 * request, to and from JSON. The Record, Enum and Tagged tables give the keys and spellings, and
 * the decode and encode functions apply them. Most decoders go through read_first, which reads one
 * value and then calls a sort_values overload to put embedded free-form JSON in key order. Run
 * events carry no tag, so their decoder tries one shape after another. Nothing here keeps state
 * between calls.
 */
#include "sandboxes/proxy_records.h"

#include "foundation/json/record.h"
#include "foundation/json/writer.h"
#include "foundation/json/written_form.h"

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

// These spellings appear a second time in to_string below; change both together, or the JSON and
// the plain text will disagree. The same holds for the three enum tables that follow.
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
// "starting" is also a ProcessHealthStatus spelling; the tables are separate per type, so the two
// do not collide.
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

// The policy member goes through the Enum table above. A specialization must be declared before
// the first use that would instantiate it, so tables of nested types stand ahead of the tables
// that hold them.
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

// ended_at holds free-form JSON. It is reached through ProcessManagedInfo::last_exit, where
// sort_values(ProcessInfo&) puts it in key order.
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

// Two members lead to free-form JSON: next_restart_at directly and last_exit through its ended_at.
// Another member of that kind also needs a line in sort_values(ProcessInfo&), or its objects keep
// the order in which they arrived.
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

// Shared by the single-process answer, the elements of ListProcessesResponse and
// process_info_to_value, so a changed key affects all three.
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

// line_count is a value of its own in the record; it is not derived from lines here.
template <>
struct Record<OutputResponse> {
  static constexpr std::string_view name = "struct OutputResponse";
  static constexpr auto fields = std::tuple{
      field<&OutputResponse::pid>("pid"),
      field<&OutputResponse::lines>("lines"),
      field<&OutputResponse::line_count>("line_count"),
  };
};

// Serves both the standalone output events and the output case of decode_run_process_event. A
// change to these keys must still leave the shape distinct from Started and Exited.
template <>
struct Record<OutputEvent> {
  static constexpr std::string_view name = "struct OutputEvent";
  static constexpr auto fields = std::tuple{
      field<&OutputEvent::line>("line"),
      field<&OutputEvent::timestamp>("timestamp"),
      field<&OutputEvent::stream>("stream"),
  };
};
// write_output_event writes every field of the table, in its order.
template <>
inline constexpr bool kWrittenAsTable<OutputEvent> = true;

// The first shape tried for a run event. These keys are what set a start apart from output and
// exit, as the JSON has no tag.
template <>
struct Record<RunProcessEvent::Started> {
  static constexpr std::string_view name = "struct Started";
  static constexpr auto fields = std::tuple{
      field<&RunProcessEvent::Started::pid>("pid"),
      field<&RunProcessEvent::Started::started_at>("started_at"),
  };
};

// Reading can succeed with both exit_code and signal absent, so a match with this table alone does
// not prove an exit. decode_run_process_event adds that test.
template <>
struct Record<RunProcessEvent::Exited> {
  static constexpr std::string_view name = "struct Exited";
  static constexpr auto fields = std::tuple{
      field<&RunProcessEvent::Exited::exit_code>("exit_code"),
      field<&RunProcessEvent::Exited::signal>("signal"),
      field<&RunProcessEvent::Exited::oom_killed>("oom_killed").defaulted(),
  };
};

// modified_at is optional free-form JSON, sorted per entry after a directory listing is read.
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

// The blob signing request is written only.
using sdk::BlobSignOp;
using sdk::BlobSignRequest;
using sdk::BlobSignTarget;
using sdk::MultipartHint;

template <>
struct Record<BlobSignTarget::Blob> {
  static constexpr std::string_view name = "struct Blob";
  static constexpr auto fields = std::tuple{field<&BlobSignTarget::Blob::uri>("uri")};
};
template <>
struct Record<BlobSignTarget::Artifact> {
  static constexpr std::string_view name = "struct Artifact";
  static constexpr auto fields = std::tuple{field<&BlobSignTarget::Artifact::rel_path>("rel_path")};
};
// The names are bound to the variant's alternatives by position alone, so a new or moved
// alternative needs the same change here. A Blob with uri "u" is written
// {"kind":"blob","uri":"u"}.
template <>
struct Tagged<decltype(BlobSignTarget::target)> {
  static constexpr std::string_view name = "internally tagged enum BlobSignTarget";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> variants = {"blob", "artifact"};
};
// Writes the variant in place of its wrapper, so no "target" level appears inside the target
// itself. With write as its sole function, this codec cannot be used for reading.
template <>
struct Codec<BlobSignTarget> {
  static void write(Writer& w, const BlobSignTarget& t) { json::write(w, t.target); }
};

template <>
struct Record<MultipartHint> {
  static constexpr std::string_view name = "struct MultipartHint";
  static constexpr auto fields = std::tuple{
      field<&MultipartHint::max_parts>("max_parts"),
      field<&MultipartHint::part_size_bytes>("part_size_bytes"),
  };
};
// Has no fields, which leaves just the tag: {"kind":"get_blob"}.
template <>
struct Record<BlobSignOp::GetBlob> {
  static constexpr std::string_view name = "struct GetBlob";
  static constexpr auto fields = std::tuple{};
};
// An absent hint drops its key instead of writing null, so a put without one is
// {"kind":"put_artifact"}.
template <>
struct Record<BlobSignOp::PutArtifact> {
  static constexpr std::string_view name = "struct PutArtifact";
  static constexpr auto fields =
      std::tuple{field<&BlobSignOp::PutArtifact::multipart_hint>("multipart_hint").omit_if_absent()};
};
// As with the target, the order must follow the alternatives of the variant. The specialization is
// keyed on the member's type, so it would serve any other member of that same variant type.
template <>
struct Tagged<decltype(BlobSignOp::op)> {
  static constexpr std::string_view name = "internally tagged enum BlobSignOp";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> variants = {"get_blob", "put_artifact"};
};
template <>
struct Codec<BlobSignOp> {
  static void write(Writer& w, const BlobSignOp& o) { json::write(w, o.op); }
};

// A whole request reads {"target":{"kind":"blob","uri":"u"},"op":{"kind":"get_blob"}}.
template <>
struct Record<BlobSignRequest> {
  static constexpr std::string_view name = "struct BlobSignRequest";
  static constexpr auto fields = std::tuple{
      field<&BlobSignRequest::target>("target"),
      field<&BlobSignRequest::op>("op"),
  };
};

}  // namespace cloud::json

namespace cloud::sdk {

// The switch has no default, which lets a compiler warn when a new enumerator is left out. The
// views point at literals and stay valid for the whole program.
std::string_view to_string(RestartPolicy v) noexcept {
  switch (v) {
    case RestartPolicy::Never: return "never";
    case RestartPolicy::OnFailure: return "on_failure";
    case RestartPolicy::Always: return "always";
  }
  // Reached by a value outside the enumerators, such as one made by a cast.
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

namespace {

// The overloads from here on sort the objects inside free-form members. They must stand above
// read_first: functions in an unnamed namespace are not found by argument-dependent lookup, so a
// later overload would be missed and the empty template would be chosen silently.
void sort_values(std::optional<json::Value>& v) {
  if (v) json::sort_objects(*v);
}

void sort_values(ProcessInfo& p) {
  json::sort_objects(p.started_at);
  sort_values(p.ended_at);
  // Both the managed block and its last exit may be absent, and each is tested before it is
  // entered.
  if (p.managed) {
    sort_values(p.managed->next_restart_at);
    if (p.managed->last_exit) json::sort_objects(p.managed->last_exit->ended_at);
  }
}
void sort_values(ListProcessesResponse& r) {
  for (auto& p : r.processes) sort_values(p);
}
void sort_values(OutputEvent& e) { json::sort_objects(e.timestamp); }
void sort_values(ListDirectoryResponse& r) {
  for (auto& e : r.entries) sort_values(e.modified_at);
}
// The fallback for types without an overload above, such as DaemonInfo. An exact non-template
// overload wins over it.
template <class T>
void sort_values(T&) {}

// The first JSON value of a body; what follows it is not looked at.
template <class T>
std::expected<T, json::PathError> read_first(std::string_view text) {
  json::TextReader reader(text);
  // Value-initialized, so a member that the reader leaves alone has a defined value.
  T value{};
  if (!json::Codec<T>::read(reader, value)) {
    // Braced initializers run left to right: the path is taken before the error is moved out of
    // the reader.
    return std::unexpected(json::PathError{reader.path(), std::move(reader.err)});
  }
  // Runs after a successful read, so a failed one never returns a half-sorted value.
  sort_values(value);
  return value;
}

}  // namespace

// This wrapper and the six after it just fix the record type; the shared rules for errors, sorting
// and trailing text are in read_first.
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

// The tree is built in sorted order from the start, so no later sorting pass is needed. As in
// read_first, this function does not look at text after the value.
std::expected<json::Value, json::PathError> decode_json_value_text(std::string_view text) {
  json::TextReader reader(text);
  json::Value value;
  if (!reader.value_tree(value, json::ObjectOrder::Sorted)) {
    return std::unexpected(json::PathError{reader.path(), std::move(reader.err)});
  }
  return value;
}

// Goes through json::read instead of read_first, so a failure comes back as a plain JSON error
// without a path.
json::Result<OutputEvent> decode_output_event(std::string_view text) {
  auto event = json::read<OutputEvent>(text);
  if (event) sort_values(*event);
  return event;
}

// Answers yes or no about the text; the event itself has to come from decode_output_event.
bool output_event_in_written_form(std::string_view text) {
  return json::in_written_form<OutputEvent>(text);
}

// Tries start, then output, then exit. The exit shape comes last because it demands the least:
// tried first, it could claim an event of another kind that also carries one of its keys.
std::optional<RunProcessEvent> decode_run_process_event(std::string_view text) {
  // Insertion order keeps a repeated key visible to the record readers.
  auto tree = json::parse(text, json::ObjectOrder::Insertion);
  // Text that does not parse and an object of no known shape give the same empty result, so the
  // caller cannot tell them apart.
  if (!tree) return std::nullopt;
  if (auto started = json::from_value<RunProcessEvent::Started>(*tree)) {
    // The tree was kept in arrival order for the readers, so free-form values still have to be
    // sorted here.
    json::sort_objects(started->started_at);
    return RunProcessEvent{std::move(*started)};
  }
  if (auto output = json::from_value<OutputEvent>(*tree)) {
    sort_values(*output);
    return RunProcessEvent{std::move(*output)};
  }
  auto exited = json::from_value<RunProcessEvent::Exited>(*tree);
  // {"oom_killed":true} stops here, since neither an exit code nor a signal says how the process
  // ended.
  if (!exited || (!exited->exit_code && !exited->signal)) return std::nullopt;
  return RunProcessEvent{std::move(*exited)};
}

std::string encode_process_info(const ProcessInfo& info) { return json::to_string(info); }
// Gives one value for the whole span, with object members in key order instead of the table order
// of the text encoders.
json::Value process_info_to_value(std::span<const ProcessInfo> infos) {
  return json::to_value(infos, json::ObjectOrder::Sorted);
}
std::string encode_send_signal_response(const SendSignalResponse& r) { return json::to_string(r); }
std::string encode_output_response(const OutputResponse& r) { return json::to_string(r); }
// Adds to the end of out and keeps what is there, so one buffer can collect several events; the
// overload below returns a fresh string.
void encode_output_event(const OutputEvent& e, std::string& out) { json::append_to(out, e); }
std::string encode_output_event(const OutputEvent& e) { return json::to_string(e); }
// Writes the held alternative bare, with nothing to say which one it was; decode_run_process_event
// recovers the kind from the keys.
std::string encode_run_process_event(const RunProcessEvent& e) {
  return std::visit([](const auto& event) { return json::to_string(event); }, e.event);
}
std::string encode_list_directory_response(const ListDirectoryResponse& r) {
  return json::to_string(r);
}
std::string encode_daemon_info(const DaemonInfo& d) { return json::to_string(d); }
std::string encode_health_response(const HealthResponse& h) { return json::to_string(h); }
// The tagged target and operation go through their write-only codecs, which is why this record has
// no decoder beside it.
std::string encode_blob_sign_request(const BlobSignRequest& r) { return json::to_string(r); }

}  // namespace cloud::sdk
