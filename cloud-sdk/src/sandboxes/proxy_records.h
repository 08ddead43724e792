#pragma once
// Records of the in-sandbox daemon's API: processes, output, runs, files,
// daemon information, health and blob signing, with their readers and the
// JSON texts handed to Python.
//
// Each record is described once, by its table in proxy_records.cpp; the
// writers below name the kit's forms of it: `encode_*` is json::to_string (keys
// in field order), `*_to_value` json::to_value with sorted keys.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/json/error.h"
#include "foundation/json/value.h"

namespace cloud::sdk {

enum class RestartPolicy : std::uint8_t { Never, OnFailure, Always };
enum class HealthCheckType : std::uint8_t { Http, Tcp };
enum class ManagedProcessStatus : std::uint8_t { Starting, Running, BackingOff, Stopped };
enum class ProcessHealthStatus : std::uint8_t { Disabled, Starting, Healthy, Unhealthy };

std::string_view to_string(RestartPolicy v) noexcept;
std::string_view to_string(HealthCheckType v) noexcept;
std::string_view to_string(ManagedProcessStatus v) noexcept;
std::string_view to_string(ProcessHealthStatus v) noexcept;

struct RestartPolicyConfig {
  RestartPolicy policy = RestartPolicy::OnFailure;
  std::optional<std::uint32_t> max_restarts;
  std::uint64_t initial_backoff_ms = 500;
  std::uint64_t max_backoff_ms = 30000;
  bool operator==(const RestartPolicyConfig&) const = default;
};

struct ProcessHealthCheck {
  HealthCheckType type = HealthCheckType::Http;
  std::uint16_t port = 0;
  std::optional<std::string> path;
  std::uint64_t initial_delay_ms = 5000;
  std::uint64_t interval_ms = 1000;
  std::uint64_t timeout_ms = 500;
  std::uint32_t failure_threshold = 3;
  bool operator==(const ProcessHealthCheck&) const = default;
};

struct SupervisedProcessExit {
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> signal;
  bool oom_killed = false;
  json::Value ended_at;  // as received, null included
  bool operator==(const SupervisedProcessExit&) const = default;
};

struct ProcessManagedInfo {
  std::string id;
  std::optional<std::string> name;
  ManagedProcessStatus status = ManagedProcessStatus::Starting;
  std::uint32_t restart_count = 0;
  RestartPolicyConfig restart;
  std::optional<ProcessHealthCheck> health_check;
  ProcessHealthStatus health_status = ProcessHealthStatus::Disabled;
  std::uint32_t consecutive_health_failures = 0;
  std::optional<SupervisedProcessExit> last_exit;
  std::optional<std::string> last_error;
  std::optional<json::Value> next_restart_at;
  bool operator==(const ProcessManagedInfo&) const = default;
};

struct ProcessInfo {
  std::optional<std::int64_t> handle;
  std::int64_t pid = 0;
  std::string status;  // free text
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> signal;
  bool oom_killed = false;
  bool stdin_writable = false;
  std::string command;
  std::vector<std::string> args;
  json::Value started_at;  // as received, null included
  std::optional<json::Value> ended_at;
  std::optional<ProcessManagedInfo> managed;
  bool operator==(const ProcessInfo&) const = default;
};

struct ListProcessesResponse {
  std::vector<ProcessInfo> processes;
};

struct SendSignalResponse {
  bool success = false;
  bool operator==(const SendSignalResponse&) const = default;
};

struct OutputResponse {
  std::int64_t pid = 0;
  std::vector<std::string> lines;
  std::int64_t line_count = 0;
  bool operator==(const OutputResponse&) const = default;
};

struct OutputEvent {
  std::string line;
  json::Value timestamp;              // as received, null included
  std::optional<std::string> stream;  // absent and null alike
  bool operator==(const OutputEvent&) const = default;
};

// One event of a run; the variant follows from the keys present.
struct RunProcessEvent {
  struct Started {
    std::int64_t pid = 0;
    json::Value started_at;
    bool operator==(const Started&) const = default;
  };
  struct Exited {
    std::optional<std::int64_t> exit_code;
    std::optional<std::int64_t> signal;
    bool oom_killed = false;
    bool operator==(const Exited&) const = default;
  };
  std::variant<Started, OutputEvent, Exited> event;
  bool operator==(const RunProcessEvent&) const = default;
};

struct DirectoryEntry {
  std::string name;
  bool is_dir = false;
  std::optional<std::int64_t> size;
  std::optional<json::Value> modified_at;
  bool operator==(const DirectoryEntry&) const = default;
};

struct ListDirectoryResponse {
  std::string path;
  std::vector<DirectoryEntry> entries;
  bool operator==(const ListDirectoryResponse&) const = default;
};

struct DaemonInfo {
  std::string version;
  std::int64_t uptime_secs = 0;
  std::int64_t running_processes = 0;
  std::int64_t total_processes = 0;
  bool operator==(const DaemonInfo&) const = default;
};

struct HealthResponse {
  bool healthy = false;
  bool operator==(const HealthResponse&) const = default;
};

struct MultipartHint {
  std::uint32_t max_parts = 0;
  std::uint64_t part_size_bytes = 0;
};

struct BlobSignTarget {
  struct Blob {
    std::string uri;
  };
  struct Artifact {
    std::string rel_path;
  };
  std::variant<Blob, Artifact> target;
};

struct BlobSignOp {
  struct GetBlob {};
  struct PutArtifact {
    std::optional<MultipartHint> multipart_hint;  // left out of the JSON when absent
  };
  std::variant<GetBlob, PutArtifact> op;
};

struct BlobSignRequest {
  BlobSignTarget target;
  BlobSignOp op;
};

// --- Readers. A body decoder reads only the first JSON value of the text
// (what follows it is ignored); a failure carries the path of the failing
// value. JSON values inside records are held with sorted object keys.
std::expected<ProcessInfo, json::PathError> decode_process_info_text(std::string_view text);
std::expected<ListProcessesResponse, json::PathError> decode_list_processes_text(
    std::string_view text);
std::expected<SendSignalResponse, json::PathError> decode_send_signal_text(std::string_view text);
std::expected<OutputResponse, json::PathError> decode_output_response_text(std::string_view text);
std::expected<ListDirectoryResponse, json::PathError> decode_list_directory_text(
    std::string_view text);
std::expected<DaemonInfo, json::PathError> decode_daemon_info_text(std::string_view text);
std::expected<HealthResponse, json::PathError> decode_health_response_text(std::string_view text);
// A free JSON value (objects sorted by key).
std::expected<json::Value, json::PathError> decode_json_value_text(std::string_view text);

// The data of one stream event: exactly one JSON value with only JSON white
// space around it.
json::Result<OutputEvent> decode_output_event(std::string_view text);
// The text is exactly what encode_output_event makes of what it decodes to.
bool output_event_in_written_form(std::string_view text);
// Started, then Output, then Exited; an Exited with neither exit code nor
// signal, and anything that decodes as none of them, gives nullopt.
std::optional<RunProcessEvent> decode_run_process_event(std::string_view text);

// --- Writers.
std::string encode_process_info(const ProcessInfo& info);
json::Value process_info_to_value(std::span<const ProcessInfo> infos);
std::string encode_send_signal_response(const SendSignalResponse& r);
std::string encode_output_response(const OutputResponse& r);
// Appends to a text its caller owns.
void encode_output_event(const OutputEvent& e, std::string& out);
std::string encode_output_event(const OutputEvent& e);
std::string encode_run_process_event(const RunProcessEvent& e);
std::string encode_list_directory_response(const ListDirectoryResponse& r);
std::string encode_daemon_info(const DaemonInfo& d);
std::string encode_health_response(const HealthResponse& h);
std::string encode_blob_sign_request(const BlobSignRequest& r);

}  // namespace cloud::sdk
