// Hints for builder failures from the kernel log and the disk usage.
#include "images/builder_sandbox/builder_diagnosis.h"

#include <string>
#include <vector>

#include "foundation/text/ascii.h"
#include "foundation/text/utf8.h"
#include "foundation/text/white_space.h"
#include "images/builder_commands.h"

namespace cloud::sdk {
namespace {

// Probes the sandbox after a failed build and attaches hints to the failure when the evidence
// points to memory or disk. The kernel log is searched for out-of-memory phrases, and the df
// output is split into fields to find the fullest file system. The disk hint can also come from
// the failure's own text or from the flag set during the run, so it does not depend on df. A probe
// without output adds nothing, and without hints the failure is returned as it came.
std::vector<std::string_view> white_space_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  std::optional<std::size_t> start;
  while (pos < line.size()) {
    const std::size_t at = pos;
    auto cp = text::decode_utf8(line, pos);
    // Steps over the bad bytes so that the loop advances; they count as part of a field, not as a
    // separator.
    if (!cp) pos = at + text::bad_sequence_length(line, at);
    const bool space = cp && text::is_white_space(*cp);
    if (space) {
      if (start) fields.push_back(line.substr(*start, at - *start));
      start.reset();
    } else if (!start) {
      start = at;
    }
  }
  if (start) fields.push_back(line.substr(*start));
  return fields;
}

}  // namespace

// "/dev/vda1 1000 960 40 96% /" gives 96; the header line gives none, as its fifth field does not
// end in '%'.
std::optional<std::uint8_t> parse_df_use_percent(std::string_view line) {
  auto fields = white_space_fields(line);
  if (fields.size() < 5) return std::nullopt;
  std::string_view field = fields[4];
  if (field.size() < 2 || field.back() != '%') return std::nullopt;
  field.remove_suffix(1);
  if (field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value never passes 2559 and cannot wrap, and the cast below
    // loses nothing.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

rt::awaitable<SandboxImageBuildError> diagnose_builder_failure(SandboxImageBuildError failure,
                                                               const SandboxProxyClient& proxy,
                                                               const BuilderObservations& seen) {
  const std::string text = failure.text();
  // With "|| true" a missing or refused dmesg still ends the script with status 0 and merely
  // leaves the log empty.
  auto kernel_log = co_await run_builder_shell(proxy, "dmesg 2>/dev/null || true");
  auto disk = co_await run_builder_shell(
      proxy, "for path in '" + std::string(kBuilderBuildDir) +
                 "' /var/lib/docker /; do if [ -e \"$path\" ]; then df -P \"$path\"; fi; done "
                 "2>/dev/null || true");
  bool out_of_memory = false;
  if (kernel_log) {
    auto lower = text::ascii_lower(*kernel_log);
    for (std::string_view needle : {"out of memory", "oom-kill", "killed process"})
      if (lower.find(needle) != std::string::npos) out_of_memory = true;
  }
  std::optional<std::uint8_t> most_used;
  if (disk) {
    std::string_view rest = *disk;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      auto line = rest.substr(0, nl);
      // Keeps the maximum, so a file system listed twice, for two of the paths, does no harm.
      if (auto use = parse_df_use_percent(line); use && (!most_used || *use > *most_used))
        most_used = use;
      // A last line without a newline has been parsed by now.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  // 95 is enough for the hint, 94 is not.
  const bool disk_high = most_used && *most_used >= 95;
  const bool disk_full = is_disk_full_message(text) || seen.disk_full_seen;
  std::string hints;
  if (out_of_memory) hints += kMemoryHint;
  if (disk_high || disk_full) {
    if (!hints.empty()) hints += '\n';
    hints += kDiskHint;
  }
  if (hints.empty()) co_return failure;
  co_return SandboxImageBuildError::with_diagnostics(std::move(failure), std::move(hints));
}

}  // namespace cloud::sdk
