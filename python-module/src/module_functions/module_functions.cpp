// The module-level functions of _cloud_sdk.
#include <vector>

#include "bridge/classes.h"
#include "module_functions/image_builds.h"
#include "module_functions/image_context.h"

namespace cloud::py {
namespace {

// Declares the module-level Python functions, one constexpr row each, and gathers them into the
// method table. A row ties the Python name and docstring to a body defined elsewhere and to the
// exception class Sandbox. The bodies read their arguments by position, so the parameter order in
// the signature text and the indexes used in the body must change together. The "--" line and the
// blank line after it end the part that CPython turns into __text_signature__; the text behind
// them becomes __doc__.
constexpr FunctionRow kCreateImageContextFile{
    "create_image_context_file",
    "create_image_context_file(base_image, sdk_version, operations_json, file_path)\n"
    "--\n"
    "\n"
    "Create a Docker build context tar.gz for a Quillmarsh image definition.\n"
    "\n"
    "Args:\n"
    "    base_image: The base Docker image (e.g. \"python:3.11-slim-bookworm\").\n"
    "    sdk_version: The quillmarsh SDK version to install in the image.\n"
    "    operations_json: A JSON array of build operations, each with keys \"op\"\n"
    "        (\"RUN\", \"COPY\", \"ADD\" or \"ENV\"), \"args\" (list of str) and\n"
    "        \"options\" (dict of str).\n"
    "    file_path: The destination path for the resulting tar.gz file.",
    create_image_context_file_body, ExcType::Sandbox};

constexpr FunctionRow kBuildSandboxImage{
    "build_sandbox_image",
    "build_sandbox_image(api_url, token, dockerfile_path, registered_name=None, disk_mb=None, "
    "builder_disk_mb=None, cpus=None, memory_mb=None, is_public=False, organization_id=None, "
    "project_id=None, namespace=None, use_scope_headers=False, user_agent=None, "
    "docker_compat=False, dockerfile_text=None, context_dir=None, cas=False, build_args=None, "
    "emit=None)\n--\n\n",
    build_sandbox_image_body, ExcType::Sandbox};

// Shares its first fifteen positions with build_sandbox_image, except that the third is
// image_reference. After docker_compat the two part: cas is index 15 here but 17 there.
constexpr FunctionRow kImportSandboxImage{
    "import_sandbox_image",
    "import_sandbox_image(api_url, token, image_reference, registered_name=None, disk_mb=None, "
    "builder_disk_mb=None, cpus=None, memory_mb=None, is_public=False, organization_id=None, "
    "project_id=None, namespace=None, use_scope_headers=False, user_agent=None, "
    "docker_compat=False, cas=False, emit=None)\n--\n\n",
    import_sandbox_image_body, ExcType::Sandbox};

constexpr FunctionRow kValidateManagedName{
    "validate_managed_name",
    "validate_managed_name(name)\n"
    "--\n"
    "\n"
    "Validate a managed-process name client-side, raising `ValueError` on failure.\n"
    "\n"
    "This wraps the SDK's single source-of-truth rule so that Python need not\n"
    "reimplement it.",
    validate_managed_name_body, ExcType::Sandbox};

}  // namespace

// Hands out a view of the one table, which has no null terminator, so the span's size is its only
// bound.
std::span<PyMethodDef> module_function_defs() {
  // Static because CPython keeps pointers to PyMethodDef entries for as long as the function
  // objects live.
  static std::vector<PyMethodDef> defs = {
      FunctionGlue<kCreateImageContextFile>::def(),
      FunctionGlue<kBuildSandboxImage>::def(),
      FunctionGlue<kImportSandboxImage>::def(),
      FunctionGlue<kValidateManagedName>::def(),
  };
  return defs;
}

}  // namespace cloud::py
