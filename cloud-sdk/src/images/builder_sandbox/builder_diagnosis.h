#pragma once
// Explaining a failed builder run: the kernel's out-of-memory killer and a
// full disk are looked for in the builder sandbox and named in hints.

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/runtime/runtime.h"
#include "images/build_error.h"
#include "sandboxes/sandbox_proxy_client.h"

namespace cloud::sdk {

inline constexpr std::string_view kMemoryHint =
    "The builder sandbox ran out of memory. Retry with a larger `memory_mb` / `memoryMb` / "
    "`--memory` value.";
inline constexpr std::string_view kDiskHint =
    "The builder sandbox ran out of disk space. Retry with a larger `builder_disk_mb` / "
    "`builderDiskMb` / `--builder_disk_mb` value.";

// What the build saw while the builder program ran.
struct BuilderObservations {
  bool disk_full_seen = false;
};

// The use percentage (fifth field) of one `df -P` line.
std::optional<std::uint8_t> parse_df_use_percent(std::string_view line);

// The failure unchanged, or with the hints that its probes support.
rt::awaitable<SandboxImageBuildError> diagnose_builder_failure(SandboxImageBuildError failure,
                                                               const SandboxProxyClient& proxy,
                                                               const BuilderObservations& seen);

}  // namespace cloud::sdk
