#pragma once
// A Docker build context made from an image definition of the Python side:
// the operations read from JSON, the Dockerfile they render, and the gzip tar
// archive of their local sources followed by that Dockerfile.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/error.h"
#include "images/image_records.h"

namespace cloud::sdk {

json::Result<std::vector<ImageBuildOperation>> parse_image_build_operations(std::string_view text);

// " --a=1 --b=2" with keys in byte order; "" for no options.
std::string format_operation_options(const std::map<std::string, std::string>& options);
std::string render_operation_lines(const ImageBuildOperation& op, std::string_view options_text);
std::string sdk_package_spec(std::string_view sdk_version);
std::string render_image_dockerfile(std::string_view base_image, std::string_view sdk_version,
                                    const std::vector<ImageBuildOperation>& operations);

// An ADD source the builder fetches itself (http(s), git) and so is not archived.
bool is_remote_add_source(std::string_view source);

// Writes the whole archive to `fd`; the first failure's text otherwise.
// Names below a source are stored as their bytes. Links inside the current
// directory are followed; one source's walk fails once links would have it
// walk one directory more than 16 times.
std::expected<void, std::string> write_image_context_archive(
    int fd, const std::vector<ImageBuildOperation>& operations, std::string_view dockerfile);

}  // namespace cloud::sdk
