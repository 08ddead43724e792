// The builder sandbox command runner and the commands built on it.
#include "images/builder_commands.h"

#include <algorithm>
#include <array>

#include "foundation/text/ascii.h"
#include "foundation/text/shell_words.h"
#include "core/retry_rules.h"

namespace cloud::sdk {
namespace {

using E = SandboxImageBuildError;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// Settings that are absent leave their key out of the body instead of sending null, and "user"
// appears only for root. run_builder_shell adds a further key to the result, so this must stay an
// object.
json::Value build_process_start_body(std::string_view command, const std::vector<std::string>& args,
                                     const std::optional<json::Value>& env,
                                     const std::optional<std::string>& working_dir, bool as_root) {
  json::Object body(json::ObjectOrder::Sorted);
  json::Value::Array list;
  list.reserve(args.size());
  for (const auto& a : args) list.emplace_back(a);
  body.insert("args", json::Value(std::move(list)));
  body.insert("command", json::Value(command));
  if (env) body.insert("env", *env);
  if (as_root) body.insert("user", json::Value("root"));
  if (working_dir) body.insert("working_dir", json::Value(*working_dir));
  return json::Value(std::move(body));
}

// Only this exact bare name is mapped to an absolute path, which frees it from the PATH lookup;
// any other command passes through unchanged.
std::string resolve_builder_command_path(std::string_view command) {
  if (command == "qm-rootfs-build") return "/usr/local/bin/qm-rootfs-build";
  return std::string(command);
}

json::Value default_builder_env() {
  json::Object env(json::ObjectOrder::Sorted);
  env.insert("PATH", json::Value(kBuilderPath));
  return json::Value(std::move(env));
}

// Works on the text alone and does not resolve symlinks. The result starts at the root even for
// relative input, and has no trailing slash unless it is "/" itself. "/a/./b//../c" keeps a, adds
// b, drops it at "..", then adds c, giving "/a/c".
std::string normalize_remote_path(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The bound includes path.size() so that an empty last part is handled like any other. The loop
  // still ends, because a missing slash is set to path.size() and start then moves one past it.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    auto part = path.substr(start, slash - start);
    if (part == "..") {
      // A ".." at the root is ignored, so "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    start = slash + 1;
  }
  if (kept.empty()) return "/";
  std::string out;
  for (auto part : kept) {
    out += '/';
    out += part;
  }
  return out;
}

// Lowercasing first lets both "ENOSPC" and "No space left on device" match.
bool is_disk_full_message(std::string_view text) {
  auto lower = text::ascii_lower(text);
  return contains(lower, "enospc") || contains(lower, "no space");
}

// Tells failures on the way to a sandbox from failures of the work itself. Only the outermost
// payload is examined: a wrapper or a plain message yields false whatever its text says.
bool classify_proxy_error(const E& error) {
  if (const auto* client = std::get_if<ClientError>(&error.payload())) {
    auto status = client->server_status();
    // A client error without a server status gives no evidence of a proxy failure and counts as
    // none.
    if (!status) return false;
    const std::string* message = client->message();
    std::string_view text = message != nullptr ? std::string_view(*message) : std::string_view();
    if (is_unavailable_status(*status)) return true;
    // Status 400 alone is an ordinary bad request, so it needs the matching text too. The two
    // proxy phrases below count under any status, and all these comparisons are case-sensitive.
    if (*status == 400 && contains(text, "not running")) return true;
    return contains(text, "PROXY_ERROR") || contains(text, "Failed to proxy request");
  }
  if (const auto* http = std::get_if<http::Error>(&error.payload())) {
    return http->kind == http::Error::Kind::Timeout || http->kind == http::Error::Kind::Connect;
  }
  return false;
}

rt::awaitable<BuildResult<SandboxInfo>> wait_builder_sandbox_running(
    const SandboxApiClient& client, std::string sandbox_id, std::string wanted,
    std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before each poll and not during one, so a request begun just in time may still
    // succeed after the limit has passed.
    if (std::chrono::steady_clock::now() > deadline) {
      co_return std::unexpected(E::message("Sandbox " + sandbox_id + " did not reach '" + wanted +
                                           "' within " + std::to_string(limit.count()) + "s"));
    }
    auto got = co_await sandbox_api_get_sandbox(client, sandbox_id);
    if (!got) {
      auto failure = E::client(std::move(got.error()));
      // A proxy-type failure is taken as "not yet" and polled again after the pause; any other
      // error ends the wait at once.
      if (!classify_proxy_error(failure)) co_return std::unexpected(std::move(failure));
    } else {
      // Compared before the "terminated" check, so a caller can also wait for "terminated" itself.
      if (got->value.status == wanted) co_return std::move(got->value);
      if (got->value.status == "terminated") {
        co_return std::unexpected(
            E::message("Sandbox " + sandbox_id + " terminated before reaching '" + wanted + "'"));
      }
    }
    co_await rt::sleep(kBuilderPause);
  }
}

// Reduces the several ways a process reports its end to one code and state. An out-of-memory kill
// is recognized first, from any of three places; otherwise an exit code wins over a signal, and a
// signal becomes a negative code, so signal 15 gives -15.
ProcessExitState process_exit_state(const ProcessInfo& info) {
  const bool oom = info.oom_killed || info.status == "oom_killed" ||
                   (info.managed && info.managed->last_exit && info.managed->last_exit->oom_killed);
  if (oom) {
    // The kernel's OOM killer sends SIGKILL, which is signal 9, so -9 stands in when neither a
    // signal nor an exit code was reported. Here the signal is preferred over the exit code.
    std::int64_t code = -9;
    if (info.signal) code = -*info.signal;
    else if (info.exit_code) code = *info.exit_code;
    return {code, ProcessExitState::State::ExitedOutOfMemory};
  }
  if (info.exit_code) return {*info.exit_code, ProcessExitState::State::Exited};
  if (info.signal) return {-*info.signal, ProcessExitState::State::Exited};
  // For a running process the 0 is only a placeholder, so the state has to be read before the
  // code.
  return {0, info.status == "running" ? ProcessExitState::State::Running
                                      : ProcessExitState::State::Exited};
}

// The failure count belongs to the caller and is raised but not reset here, so lookups and broken
// streams draw on one budget. Were the limit 3, the fourth failure would be returned.
rt::awaitable<BuildResult<ProcessExitState>> get_process_info(const SandboxProxyClient& proxy,
                                                              std::int64_t pid,
                                                              std::uint64_t& failures) {
  for (;;) {
    auto got = co_await sandbox_proxy_get_process(proxy, std::to_string(pid));
    if (got) co_return process_exit_state(got->value);
    failures += 1;
    if (failures > kBuilderStreamFailures) co_return std::unexpected(E::client(std::move(got.error())));
    co_await rt::sleep(kBuilderPause);
  }
}

// Finds a process whose start was not confirmed, by exact command and argument list. The command
// must therefore be the same string that was sent to start it.
rt::awaitable<BuildResult<ProcessInfo>> find_started_process(const SandboxProxyClient& proxy,
                                                             std::string command,
                                                             std::vector<std::string> args) {
  std::optional<ClientError> listing_error;
  for (int attempt = 0; attempt < kBuilderProcessListings; ++attempt) {
    auto listed = co_await sandbox_proxy_list_processes(proxy);
    if (!listed) {
      // A failed listing does not end the search. The latest such error is kept for the final
      // message, even if a later listing succeeds without a match.
      listing_error = std::move(listed.error());
    } else {
      const ProcessInfo* best = nullptr;
      for (const auto& p : listed->value) {
        if (p.command != command || p.args != args) continue;
        // Among identical commands the highest pid is taken as the latest start.
        if (best == nullptr || p.pid >= best->pid) best = &p;
      }
      // best points into this round's listing, so the process is copied out before that listing is
      // destroyed.
      if (best != nullptr) co_return *best;
    }
    co_await rt::sleep(kBuilderPause);
  }
  if (listing_error) {
    co_return std::unexpected(E::message("No process found for command '" + command +
                                         "' after process-list errors: " +
                                         listing_error->display()));
  }
  co_return std::unexpected(E::message("No process found for command '" + command + "'"));
}

// Streams output until the process is no longer running, reattaching as often as needed. The end
// of a stream proves nothing by itself, so each one is followed by a lookup of the process state.
rt::awaitable<BuildResult<ProcessExitState>> follow_process_output(
    const SandboxProxyClient& proxy, std::int64_t pid, std::function<void(OutputEvent&&)> on_line,
    std::function<void(BuildEvent)> on_status) {
  // Counts lines over all attachments, while index restarts with each one. If a stream breaks
  // after 3 lines, the next skips indexes 0 to 2 and passes on index 3, so no line is reported
  // twice.
  std::uint64_t delivered = 0;
  std::uint64_t failures = 0;
  for (;;) {
    std::uint64_t index = 0;
    auto attached = co_await sandbox_proxy_follow_each(
        proxy, std::to_string(pid), FollowedOutput::Both, [&](OutputEvent&& event) {
          const std::uint64_t i = index++;
          // The follow endpoint replays the output from its start.
          if (i < delivered) return;
          ++delivered;
          on_line(std::move(event));
        });
    if (attached) {
      // A cleanly ended stream restores the whole failure budget, so only failures since then
      // count.
      failures = 0;
      auto state = co_await get_process_info(proxy, pid, failures);
      if (!state) co_return std::unexpected(std::move(state.error()));
      if (state->state != ProcessExitState::State::Running) co_return *state;
      on_status(BuildEvent::status("Process output stream ended before process " +
                                   std::to_string(pid) + " exited; reattaching..."));
    } else {
      failures += 1;
      // Kept aside because the process is looked up before the budget is judged: a process that
      // has already exited gives its result even though its stream broke. If the budget is spent
      // while it still runs, this stream error is the one returned.
      ClientError kept = std::move(attached.error());
      auto state = co_await get_process_info(proxy, pid, failures);
      if (!state) co_return std::unexpected(std::move(state.error()));
      if (state->state != ProcessExitState::State::Running) co_return *state;
      if (failures > kBuilderStreamFailures) co_return std::unexpected(E::client(std::move(kept)));
      on_status(BuildEvent::status("Process stream interrupted; reattaching to process " +
                                   std::to_string(pid) + "..."));
    }
    co_await rt::sleep(kBuilderPause);
  }
}

// Starts the command, follows it to its end and turns a nonzero exit into an error. Starting can
// end in a pid from the start answer or in one found by searching the process list; both are
// followed the same way.
rt::awaitable<BuildResult<void>> run_builder_command(const SandboxProxyClient& proxy,
                                                     BuilderCommand command) {
  // Built once, so repeated starts send the same body. command itself stays intact for the process
  // search and the messages below.
  const json::Value payload = build_process_start_body(command.command, command.args, command.env,
                                                       command.working_dir, command.as_root);
  std::optional<std::int64_t> pid;
  std::string last_start_failure;
  for (int attempt = 1; attempt <= kBuilderStartAttempts && !pid; ++attempt) {
    auto started = co_await sandbox_proxy_start_process(proxy, payload);
    if (started) {
      pid = started->value.pid;
      break;
    }
    // The start may have reached the daemon even though its answer was lost.
    emit_build_event(command.progress,
                     BuildEvent::status("Process start attempt " + std::to_string(attempt) +
                                        " failed; looking for an already-started process..."));
    // Searching before the next start keeps a command whose answer was lost from being run a
    // second time.
    auto found = co_await find_started_process(proxy, command.command, command.args);
    if (found) {
      pid = found->pid;
      break;
    }
    // Overwritten on each round, so the final error describes the last attempt only.
    last_start_failure =
        "start failed: " + started.error().display() + "; recovery failed: " + found.error().text();
    if (attempt < kBuilderStartAttempts) co_await rt::sleep(kBuilderPause);
  }
  if (!pid) co_return std::unexpected(E::message(std::move(last_start_failure)));

  // Named: GCC 12 mishandles class temporaries built inside a co_await.
  std::function<void(OutputEvent&&)> on_line = [&](OutputEvent&& event) {
    // The observer must run first, since the event below moves the line away. Output without a
    // stream name is reported as "stdout".
    if (command.line_observer) command.line_observer(event.line);
    emit_build_event(command.progress,
                     BuildEvent::build_log(event.stream ? std::move(*event.stream) : "stdout",
                                           std::move(event.line)));
  };
  std::function<void(BuildEvent)> on_status = [&](BuildEvent status) {
    emit_build_event(command.progress, std::move(status));
  };
  auto followed = co_await follow_process_output(proxy, *pid, on_line, on_status);
  if (!followed) co_return std::unexpected(std::move(followed.error()));
  const ProcessExitState exit = *followed;
  if (exit.code == 0) co_return BuildResult<void>{};
  std::string text = "Command '" + command.command + "' failed with exit code " +
                     std::to_string(exit.code);
  // An out-of-memory kill with code -9 thus reads "failed with exit code -9 (process was killed by
  // the kernel OOM killer)".
  if (exit.state == ProcessExitState::State::ExitedOutOfMemory)
    text += " (process was killed by the kernel OOM killer)";
  co_return std::unexpected(E::message(std::move(text)));
}

rt::awaitable<BuildResult<void>> wait_builder_ready(const SandboxProxyClient& proxy) {
  const auto deadline = std::chrono::steady_clock::now() + kBuilderReadyLimit;
  for (;;) {
    BuilderCommand probe;
    probe.command = "/bin/true";
    auto ran = co_await run_builder_command(proxy, std::move(probe));
    if (ran) co_return ran;
    // The deadline is looked at only after a failed probe, so at least one probe runs, and one
    // that outlasts the limit can still succeed.
    if (!classify_proxy_error(ran.error()) || std::chrono::steady_clock::now() > deadline)
      co_return ran;
    co_await rt::sleep(kBuilderPause);
  }
}

// Creates the parent directory of path, not path itself: "/a/b/c.txt" leads to "mkdir -p /a/b".
rt::awaitable<BuildResult<void>> ensure_builder_dir(const SandboxProxyClient& proxy,
                                                    std::string path) {
  const std::string normal = normalize_remote_path(path);
  // The normalized path starts with "/", so rfind finds one. For "/x" the prefix is empty, which
  // stands for the root.
  std::string dir = normal.substr(0, normal.rfind('/'));
  if (dir.empty()) dir = "/";
  BuilderCommand mkdir;
  mkdir.command = "mkdir";
  mkdir.args = {"-p", std::move(dir)};
  co_return co_await run_builder_command(proxy, std::move(mkdir));
}

rt::awaitable<BuildResult<void>> prepare_builder_build_dir(const SandboxProxyClient& proxy) {
  BuilderCommand mkdir;
  mkdir.command = "mkdir";
  mkdir.args = {"-p", std::string(kBuilderBuildDir)};
  mkdir.as_root = true;
  if (auto made = co_await run_builder_command(proxy, std::move(mkdir)); !made) co_return made;
  // A separate step because mkdir's mode is subject to the umask and "-p" leaves an existing
  // directory's mode alone. The directory is made by root, and 0777 lets commands of other users
  // write there.
  BuilderCommand chmod;
  chmod.command = "chmod";
  chmod.args = {"0777", std::string(kBuilderBuildDir)};
  chmod.as_root = true;
  co_return co_await run_builder_command(proxy, std::move(chmod));
}

// Returns the script's output, or nullopt when the run request itself fails. The script's exit
// status is not reported, and an empty string means it printed nothing outside stderr.
rt::awaitable<std::optional<std::string>> run_builder_shell(const SandboxProxyClient& proxy,
                                                            std::string script) {
  json::Value body =
      build_process_start_body("/bin/sh", {"-lc", std::move(script)}, std::nullopt, std::nullopt,
                               true);
  body.as_object().insert("timeout", json::Value(5));
  auto ran = co_await sandbox_proxy_run_process(proxy, std::move(body));
  if (!ran) co_return std::nullopt;
  std::string out;
  for (const auto& event : ran->value) {
    const auto* line = std::get_if<OutputEvent>(&event.event);
    // Lines without a stream name are kept as standard output; only those marked "stderr" and
    // events other than output are dropped.
    if (line == nullptr || (line->stream && *line->stream == "stderr")) continue;
    out += line->line;
    out += '\n';
  }
  co_return out;
}

// Runs the command line from the platform API with the builder's own files added. "qm-rootfs-build
// --size 10" becomes the absolute program path with the arguments "--size", "10", then the
// "--spec" and "--metadata-out" pairs.
rt::awaitable<BuildResult<void>> run_rootfs_builder(const SandboxProxyClient& proxy,
                                                    std::string command_line,
                                                    bool& disk_full_seen,
                                                    BuildProgressSink progress) {
  auto words = text::split_shell_words(command_line);
  if (!words) {
    co_return std::unexpected(
        E::message("invalid rootfs builder command returned by platform API: " + command_line));
  }
  // A blank command line splits without error into no words, and front() below needs at least one.
  if (words->empty())
    co_return std::unexpected(E::message("empty rootfs builder command returned by platform API"));
  BuilderCommand builder;
  builder.command = resolve_builder_command_path(words->front());
  builder.args.assign(words->begin() + 1, words->end());
  for (std::string_view extra : {std::string_view("--spec"), kBuilderSpecPath,
                                 std::string_view("--metadata-out"), kBuilderMetadataPath})
    builder.args.emplace_back(extra);
  builder.env = default_builder_env();
  builder.working_dir = std::string(kBuilderBuildDir);
  builder.as_root = true;
  builder.progress = std::move(progress);
  // Refers to the caller's flag, which must outlive the whole run. The flag is only ever set here,
  // not cleared, so the caller chooses its starting value; lines of both streams are checked.
  builder.line_observer = [&disk_full_seen](std::string_view line) {
    if (is_disk_full_message(line)) disk_full_seen = true;
  };
  co_return co_await run_builder_command(proxy, std::move(builder));
}

}  // namespace cloud::sdk
