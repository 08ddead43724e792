#pragma once
// Everything a sandbox image build or import needs besides its source and
// its progress sink, kept exactly as the caller gave it; the build paths
// judge the values.

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/text/secret_text.h"

namespace cloud::sdk {

struct SandboxImageBuildOptions {
  std::string api_url;
  text::SecretText token;
  bool use_scope_headers = false;
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;
  std::string namespace_ = "default";
  std::optional<std::string> registered_name;
  std::optional<std::uint64_t> disk_mb;
  std::optional<std::uint64_t> builder_disk_mb;
  std::optional<double> cpus;
  std::optional<std::int64_t> memory_mb;
  bool is_public = false;
  std::optional<std::string> user_agent;
  bool docker_compat = false;
  bool cas = false;
};

}  // namespace cloud::sdk
