#pragma once
// The build context of an Image Service build: one uncompressed tar archive
// of the context directory's files (after ".dockerignore"), the Dockerfile
// when the archive would not carry it as planned, and the in-memory files,
// with the size and SHA-256 the upload and the seal need.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "images/build_context.h"
#include "images/build_error.h"
#include "images/dockerfile_plan.h"

namespace cloud::sdk {

inline constexpr std::string_view kInjectedDockerfilePath = ".quillmarsh/Dockerfile";

struct ContextArchive {
  std::uint64_t size = 0;
  std::string sha256_hex;
};

struct DockerfilePlacement {
  std::string dockerfile_path;               // as sent to the Image Service
  std::optional<std::string> injected_text;  // archived under kInjectedDockerfilePath
};

// The files the archive takes from `context_dir`; none when it is missing or
// not a directory.
BuildResult<BuildContextWalk> walk_image_service_context(std::string_view context_dir);

// The Dockerfile is referenced in place only when the walk archives it under
// its path below the context and its bytes are the plan's text; otherwise the
// plan's text is injected, so the build always uses what was planned.
DockerfilePlacement choose_dockerfile_placement(const DockerfilePlan& plan,
                                                const std::optional<std::string>& dockerfile_path,
                                                const BuildContextWalk& walk);

// Writes the archive into `fd` (truncated first) and reads it back for the
// size and digest.
BuildResult<ContextArchive> write_image_service_context_tar(
    const BuildContextWalk& walk, const std::optional<std::string>& injected_dockerfile,
    const std::vector<InMemoryContextFile>& in_memory, int fd);

}  // namespace cloud::sdk
