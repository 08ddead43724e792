#pragma once
// Planning a Dockerfile before a sandbox image build: the image to register,
// the base image of the final stage, the other images the build needs, and
// what cannot be known before building. It reads no file and runs nothing;
// instructions other than FROM, RUN, COPY and the build-only ones are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "images/build_error.h"

namespace cloud::sdk {

enum class ImageReferenceWarningKind : std::uint8_t {
  BuildArgExpansion = 0,  // holds "$"
  ContentDigest = 1,      // holds "@"
};

struct ImageReferenceWarning {
  std::string reference;
  std::uint64_t line = 0;
  ImageReferenceWarningKind kind = ImageReferenceWarningKind::BuildArgExpansion;
};

// An instruction that acts only while building (SHELL, LABEL, EXPOSE, ...).
struct BuildOnlyInstruction {
  std::uint64_t line = 0;
  std::string instruction;  // upper-cased keyword
};

struct DockerfilePlan {
  std::string context_dir;  // absolute unless it fell back to "."
  std::string image_name;
  std::string dockerfile_text;
  std::string base_image;
  std::vector<std::string> referenced_images;  // no duplicates, in order of recording
  std::vector<ImageReferenceWarning> reference_warnings;
  std::vector<BuildOnlyInstruction> build_only_instructions;
  std::optional<std::string> import_image_reference;  // imports only
  bool base_is_stage = false;
};

// Plans `dockerfile_text` (moved into the plan). Relative paths are joined
// onto the current directory, whose lookup is the only failure besides the
// planner's own messages.
BuildResult<DockerfilePlan> parse_dockerfile(std::string dockerfile_path,
                                             std::optional<std::string> context_dir,
                                             std::string dockerfile_text,
                                             std::optional<std::string> registered_name);

// True when `value` was already in `seen` (the set is then unchanged).
bool insert_unique_string(std::unordered_set<std::string>& seen, std::string value);

// Records one RUN --mount or COPY --from source.
void note_dockerfile_image_reference(std::uint64_t line, std::string reference,
                                     const std::vector<std::string>& stage_names,
                                     std::vector<std::string>& referenced_images,
                                     std::unordered_set<std::string>& seen,
                                     std::vector<ImageReferenceWarning>& reference_warnings);

}  // namespace cloud::sdk
