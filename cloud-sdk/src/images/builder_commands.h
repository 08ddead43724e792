#pragma once
// Programs run inside a builder sandbox through its daemon: the runner (start
// with recovery of a lost answer, output followed with reattachment, exit
// check), the waits for the sandbox and its daemon, and the set-up commands
// built on the runner.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/value.h"
#include "foundation/runtime/runtime.h"
#include "images/build_error.h"
#include "images/build_events.h"
#include "sandboxes/sandbox_api_client.h"
#include "sandboxes/sandbox_proxy_client.h"

namespace cloud::sdk {

inline constexpr std::string_view kBuilderBuildDir = "/var/lib/quillmarsh/rootfs-builder/build";
inline constexpr std::string_view kBuilderSpecPath =
    "/var/lib/quillmarsh/rootfs-builder/build/spec.json";
inline constexpr std::string_view kBuilderMetadataPath =
    "/var/lib/quillmarsh/rootfs-builder/build/metadata.json";
inline constexpr std::string_view kBuilderPath = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct BuilderCommand {
  std::string command;  // also the text shown in failures
  std::vector<std::string> args;
  std::optional<json::Value> env;  // an object of texts
  std::optional<std::string> working_dir;
  bool as_root = false;
  BuildProgressSink progress;                         // null: nothing emitted
  std::function<void(std::string_view)> line_observer;  // sees every relayed line
};

struct ProcessExitState {
  enum class State : std::uint8_t { Exited, ExitedOutOfMemory, Running };
  std::int64_t code = 0;
  State state = State::Exited;
  bool operator==(const ProcessExitState&) const = default;
};

// {"args", "command", "env"?, "user": "root"?, "working_dir"?}, keys sorted.
json::Value build_process_start_body(std::string_view command, const std::vector<std::string>& args,
                                     const std::optional<json::Value>& env,
                                     const std::optional<std::string>& working_dir, bool as_root);
std::string resolve_builder_command_path(std::string_view command);
json::Value default_builder_env();
// Absolute and lexically normalised; surplus ".." parts are ignored.
std::string normalize_remote_path(std::string_view path);
bool is_disk_full_message(std::string_view text);

// A failure of the sandbox proxy or API that is worth waiting out.
bool classify_proxy_error(const SandboxImageBuildError& error);

rt::awaitable<BuildResult<SandboxInfo>> wait_builder_sandbox_running(
    const SandboxApiClient& client, std::string sandbox_id, std::string wanted,
    std::chrono::seconds limit);

// Follows the output of process `pid` until it is no longer running: each
// line once over every reattachment (the endpoint replays from the start),
// the reattach notices to `on_status`. Failed attachments and failed process
// queries share one budget of ten that a normally ended stream renews.
rt::awaitable<BuildResult<ProcessExitState>> follow_process_output(
    const SandboxProxyClient& proxy, std::int64_t pid, std::function<void(OutputEvent&&)> on_line,
    std::function<void(BuildEvent)> on_status);

rt::awaitable<BuildResult<void>> run_builder_command(const SandboxProxyClient& proxy,
                                                     BuilderCommand command);
rt::awaitable<BuildResult<ProcessInfo>> find_started_process(const SandboxProxyClient& proxy,
                                                             std::string command,
                                                             std::vector<std::string> args);
// Each failed read adds 1 to `failures`; it is retried 1 s later while the
// count stays at most 9.
rt::awaitable<BuildResult<ProcessExitState>> get_process_info(const SandboxProxyClient& proxy,
                                                              std::int64_t pid,
                                                              std::uint64_t& failures);
ProcessExitState process_exit_state(const ProcessInfo& info);

rt::awaitable<BuildResult<void>> wait_builder_ready(const SandboxProxyClient& proxy);
// Creates the directory that holds `path`.
rt::awaitable<BuildResult<void>> ensure_builder_dir(const SandboxProxyClient& proxy,
                                                    std::string path);
rt::awaitable<BuildResult<void>> prepare_builder_build_dir(const SandboxProxyClient& proxy);
// Standard output of a root shell script (stderr lines left out); none when
// the run could not be made.
rt::awaitable<std::optional<std::string>> run_builder_shell(const SandboxProxyClient& proxy,
                                                            std::string script);

// The platform's builder command line, split, "qm-rootfs-build" resolved,
// run as root in the build directory; disk-full output lines set the flag.
rt::awaitable<BuildResult<void>> run_rootfs_builder(const SandboxProxyClient& proxy,
                                                    std::string command_line,
                                                    bool& disk_full_seen,
                                                    BuildProgressSink progress);

}  // namespace cloud::sdk
