// CloudApiClient: the platform API client class.
#include <memory>
#include <string>
#include <utility>

#include "api_client/methods.h"
#include "api_client/state.h"
#include "bridge/classes.h"
#include "bridge/client_options.h"
#include "api_client/filesystems.h"
#include "api_client/git.h"
#include "bridge/results.h"
#include "core/http_transport.h"
#include "platform_api/git_base.h"

namespace cloud::py {
// Named apart: the classes' files share a compiler run (cmake/sources.cmake).
namespace api_client_class {
namespace {

// Builds the native state behind a new client: convert the arguments, open the transport, derive
// the storage client from it, then move everything into one heap object. The first two steps can
// fail and return their error before any state exists, so a half-built client is not handed out.
std::expected<NativeState, Raised> construct(const Bound& a) {
  auto args = to_api_client_args(a);
  if (!args) return std::unexpected(args.error());
  // These names are bindings into `args`, not copies. The moves further down therefore empty
  // `args` itself, and neither part may be read after it has been moved.
  auto& [api_url, options] = *args;
  // The URL is passed as an lvalue because it is needed twice more, for the storage base and for
  // the state. Failures to open the transport are tied to the Api exception type, the same one the
  // class description names.
  auto transport = open_transport(with_client_options(sdk::HttpTransportConfig(api_url), options), ExcType::Api);
  if (!transport) return std::unexpected(transport.error());
  // Must run before the transport is moved into the state below, since it is given the live
  // transport. Its base address is derived from the API URL, so the caller doesn't configure a
  // separate one.
  auto storage = sdk::make_artifact_storage_client(*transport, sdk::git_base_for_api_url(api_url));
  // The members are filled by position: transport, storage client, API URL and namespace. The
  // namespace comes from the extra option and falls back to "default" when that is absent. An
  // extra option that is present but empty counts as given and is kept as it is. The application
  // methods later copy this namespace into their paths.
  auto s = std::make_unique<ApiClientState>(ApiClientState{
      std::move(*transport), std::move(storage), std::move(api_url),
      options.extra ? std::move(*options.extra) : std::string("default")});
  // Ownership of the state passes to the NativeState, which the Python object holds; methods reach
  // it again through api_state_of(self).
  return NativeState::of(std::move(s));
}

// Does nothing but return None. The state is left untouched, so calling it twice is harmless, and
// the transport is not released here but lives on with the client's state.
PyObject* close(PyObject*, const Bound&) { Py_RETURN_NONE; }

// The API URL without its trailing "/"s, then "/" and the endpoint as given.
PyObject* endpoint_url(PyObject* self, const Bound& a) {
  // The endpoint is joined as given, with no escaping and no trimming. A caller who passes "/v1"
  // gets two slashes in a row, because only the base loses its slashes.
  auto endpoint = to_text(a[0], "endpoint");
  if (!endpoint) return nullptr;
  // A view into the stored URL. The loop below shortens the view and not the string, so the
  // client's own api_url keeps its trailing slashes for other uses.
  std::string_view base = api_state_of(self).api_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  // The trimmed base is copied before anything is appended. "host//" with "v1" gives "host/v1",
  // and a base that is empty or consists of slashes alone gives "/v1".
  std::string out(base);
  out += '/';
  out += *endpoint;
  // Pure string work: no attempt is declared and no request is made, so this returns directly
  // without going through the blocking path or a retry budget.
  return py_str(out);
}

// Method table, in the class's published order; a null body raises the
// class's "not implemented yet" error.
constexpr MethodRow kMethods[] = {
    {"close",
        "close($self)\n"
        "--\n"
        "\n",
        true, &close},
    {"artifact_storage_project_id",
        "artifact_storage_project_id($self)\n"
        "--\n"
        "\n"
        "Return the project selected by ingress for Artifact Storage operations.\n"
        "\n"
        "This uses the ordinary short-lived Artifact Storage credential mint. It does not\n"
        "introspect the API key, and the resulting credential remains cached for subsequent\n"
        "repository/filesystem requests.",
        true, &git_methods::artifact_storage_project_id},
    {"upsert_application",
        "upsert_application($self, manifest_json, code_zip, upgrade_running_requests)\n"
        "--\n"
        "\n",
        false, &api_methods::upsert_application},
    {"delete_application",
        "delete_application($self, application_name)\n"
        "--\n"
        "\n",
        false, &api_methods::delete_application},
    {"delete_sandbox_image",
        "delete_sandbox_image($self, image_name)\n"
        "--\n"
        "\n",
        false, &api_methods::delete_sandbox_image},
    {"find_sandbox_image_by_name",
        "find_sandbox_image_by_name($self, organization_id, project_id, image_name)\n"
        "--\n"
        "\n"
        "Look up a registered sandbox image (template) by name.\n"
        "\n"
        "Returns the template JSON, or `None` when no image with that name\n"
        "exists. When organization/project are both omitted, the authenticated\n"
        "API key supplies the scope through the token-scoped Platform API route.",
        false, &api_methods::find_sandbox_image_by_name},
    {"list_sandbox_images",
        "list_sandbox_images($self, organization_id, project_id)\n"
        "--\n"
        "\n"
        "List all registered sandbox images (templates) for the given scope.\n"
        "\n"
        "Returns a JSON array of templates. When organization/project are both\n"
        "omitted, the authenticated API key supplies the scope.",
        false, &api_methods::list_sandbox_images},
    {"git_repo_url",
        "git_repo_url($self, project_id, repo)\n"
        "--\n"
        "\n",
        false, &git_methods::git_repo_url},
    {"create_git_repo",
        "create_git_repo($self, project_id, repo, default_branch=None)\n"
        "--\n"
        "\n",
        false, &git_methods::create_git_repo},
    {"list_git_repos",
        "list_git_repos($self, project_id)\n"
        "--\n"
        "\n",
        false, &git_methods::list_git_repos},
    {"delete_git_repo",
        "delete_git_repo($self, project_id, repo)\n"
        "--\n"
        "\n",
        false, &git_methods::delete_git_repo},
    {"fork_git_repo",
        "fork_git_repo($self, project_id, repo, base_repo)\n"
        "--\n"
        "\n",
        false, &git_methods::fork_git_repo},
    {"archive_git_repo",
        "archive_git_repo($self, project_id, repo)\n"
        "--\n"
        "\n",
        false, &git_methods::archive_git_repo},
    {"restore_git_repo",
        "restore_git_repo($self, project_id, repo)\n"
        "--\n"
        "\n",
        false, &git_methods::restore_git_repo},
    {"git_repo_info",
        "git_repo_info($self, project_id, repo)\n"
        "--\n"
        "\n",
        false, &git_methods::git_repo_info},
    {"list_git_branches",
        "list_git_branches($self, project_id, repo)\n"
        "--\n"
        "\n",
        false, &git_methods::list_git_branches},
    {"list_git_refs",
        "list_git_refs($self, project_id, repo)\n"
        "--\n"
        "\n",
        false, &git_methods::list_git_refs},
    {"delete_git_branch",
        "delete_git_branch($self, project_id, repo, branch)\n"
        "--\n"
        "\n",
        false, &git_methods::delete_git_branch},
    {"list_git_operations",
        "list_git_operations($self, project_id, repo)\n"
        "--\n"
        "\n",
        false, &git_methods::list_git_operations},
    {"git_credential",
        "git_credential($self, project_id, repo=None)\n"
        "--\n"
        "\n",
        false, &git_methods::git_credential},
    {"git_commit_status",
        "git_commit_status($self, project_id, repo, job_id)\n"
        "--\n"
        "\n",
        false, &git_methods::git_commit_status},
    {"push_git_worktree",
        "push_git_worktree($self, project_id, repo, root, branch, message, expect_oid)\n"
        "--\n"
        "\n",
        false, &git_methods::push_git_worktree},
    {"create_filesystem",
        "create_filesystem($self, project_id, name)\n"
        "--\n"
        "\n"
        "Create a filesystem (an artifact-storage repo of kind \"filesystem\").\n"
        "\n"
        "Returns JSON `{\"trace_id\", \"default_branch\"}` \u2014 the effective default\n"
        "branch differs from \"main\" only when a lost-response retry adopted a\n"
        "pre-existing filesystem.",
        false, &filesystem_methods::create_filesystem},
    {"fork_filesystem",
        "fork_filesystem($self, project_id, name, base, snapshot=None)\n"
        "--\n"
        "\n",
        false, &filesystem_methods::fork_filesystem},
    {"list_filesystems",
        "list_filesystems($self, project_id)\n"
        "--\n"
        "\n"
        "List every filesystem in the project (all pages, cache-fenced).",
        false, &filesystem_methods::list_filesystems},
    {"filesystem_meta",
        "filesystem_meta($self, project_id, name)\n"
        "--\n"
        "\n"
        "Point-read one filesystem's identity (name, status, kind, default branch).",
        false, &filesystem_methods::filesystem_meta},
    {"delete_filesystem",
        "delete_filesystem($self, project_id, name)\n"
        "--\n"
        "\n",
        false, &filesystem_methods::delete_filesystem},
    {"filesystem_ref_status",
        "filesystem_ref_status($self, project_id, name, refspec)\n"
        "--\n"
        "\n"
        "One ref's head + movement generation for a filesystem branch.",
        false, &filesystem_methods::filesystem_ref_status},
    {"retain_filesystem_snapshot",
        "retain_filesystem_snapshot($self, project_id, name, message, request_id)\n"
        "--\n"
        "\n",
        false, &filesystem_methods::retain_filesystem_snapshot},
    {"list_filesystem_snapshots",
        "list_filesystem_snapshots($self, project_id, name)\n"
        "--\n"
        "\n",
        false, &filesystem_methods::list_filesystem_snapshots},
    {"delete_filesystem_snapshot",
        "delete_filesystem_snapshot($self, project_id, name, snapshot)\n"
        "--\n"
        "\n",
        false, &filesystem_methods::delete_filesystem_snapshot},
    {"read_filesystem_file",
        "read_filesystem_file($self, project_id, name, path, version)\n"
        "--\n"
        "\n"
        "Raw file bytes at `version` (branch, ref, or commit).",
        false, &filesystem_methods::read_filesystem_file},
    {"list_filesystem_tree",
        "list_filesystem_tree($self, project_id, name, dir_path, version)\n"
        "--\n"
        "\n"
        "One directory's full listing at `version` (all pages), as\n"
        "`{\"entries\": [...]}`.",
        false, &filesystem_methods::list_filesystem_tree},
    {"push_filesystem_files",
        "push_filesystem_files($self, project_id, name, files, deletes, moves, copies, message, branch, idempotency_key=None)\n"
        "--\n"
        "\n"
        "Write `files` and delete `deletes` in one atomic commit on `branch`.\n"
        "\n"
        "`idempotency_key` must be stable for one logical write: it is what\n"
        "makes a retried submit reattach to the same durable commit job.",
        false, &filesystem_methods::push_filesystem_files},
    {"push_filesystem_paths",
        "push_filesystem_paths($self, project_id, name, files, message, branch, idempotency_key=None)\n"
        "--\n"
        "\n",
        false, &filesystem_methods::push_filesystem_paths},
    {"merge_git_repo",
        "merge_git_repo($self, project_id, repo, ours, theirs, preflight=False, deep=False, materialize=False, message=None, base=None)\n"
        "--\n"
        "\n",
        false, &git_methods::merge_git_repo},
    {"git_commit_conflicts",
        "git_commit_conflicts($self, project_id, repo, commit)\n"
        "--\n"
        "\n",
        false, &git_methods::git_commit_conflicts},
    {"applications_json",
        "applications_json($self)\n"
        "--\n"
        "\n",
        true, &api_methods::applications_json},
    {"application_manifest_json",
        "application_manifest_json($self, application_name)\n"
        "--\n"
        "\n",
        false, &api_methods::application_manifest_json},
    {"run_request",
        "run_request($self, application_name, inputs)\n"
        "--\n"
        "\n",
        false, &api_methods::run_request},
    {"wait_on_request_completion",
        "wait_on_request_completion($self, application_name, request_id)\n"
        "--\n"
        "\n",
        false, &api_methods::wait_on_request_completion},
    {"request_metadata_json",
        "request_metadata_json($self, application_name, request_id)\n"
        "--\n"
        "\n",
        false, &api_methods::request_metadata_json},
    {"request_output_bytes",
        "request_output_bytes($self, application_name, request_id)\n"
        "--\n"
        "\n",
        false, &api_methods::request_output_bytes},
    {"list_secrets_json",
        "list_secrets_json($self, organization_id=None, project_id=None, page_size=100)\n"
        "--\n"
        "\n",
        false, &api_methods::list_secrets_json},
    {"start_image_build",
        "start_image_build($self, build_service_path, graph_name, graph_version, graph_function_name, image_name, image_id, context_tar_gz)\n"
        "--\n"
        "\n",
        false, &api_methods::start_image_build},
    {"create_application_build",
        "create_application_build($self, build_service_path, request_json, image_contexts)\n"
        "--\n"
        "\n",
        false, &api_methods::create_application_build},
    {"application_build_info_json",
        "application_build_info_json($self, build_service_path, application_build_id)\n"
        "--\n"
        "\n",
        false, &api_methods::application_build_info_json},
    {"cancel_application_build",
        "cancel_application_build($self, build_service_path, application_build_id)\n"
        "--\n"
        "\n",
        false, &api_methods::cancel_application_build},
    {"build_info_json",
        "build_info_json($self, build_service_path, build_id)\n"
        "--\n"
        "\n",
        false, &api_methods::build_info_json},
    {"cancel_build",
        "cancel_build($self, build_service_path, build_id)\n"
        "--\n"
        "\n",
        false, &api_methods::cancel_build},
    {"stream_build_logs_json",
        "stream_build_logs_json($self, build_service_path, build_id)\n"
        "--\n"
        "\n",
        false, &api_methods::stream_build_logs_json},
    {"stream_build_logs_to_stderr",
        "stream_build_logs_to_stderr($self, build_service_path, build_id)\n"
        "--\n"
        "\n",
        false, &api_methods::stream_build_logs_to_stderr},
    {"stream_build_logs_to_stderr_prefixed",
        "stream_build_logs_to_stderr_prefixed($self, build_service_path, build_id, prefix, color=None)\n"
        "--\n"
        "\n",
        false, &api_methods::stream_build_logs_to_stderr_prefixed},
    {"endpoint_url",
        "endpoint_url($self, endpoint)\n"
        "--\n"
        "\n",
        false, &endpoint_url},
};

// Ties the pieces together for the class glue: the Python name, the docstring, the exception type,
// the constructor and the method table. The "\n--\n\n" after the parameter list is CPython's
// marker that lets it present the part before as the text signature, so it must stay exactly so.
// The parameters listed there should be kept in step with what `construct` converts. The object is
// constexpr because it serves as a template argument below.
constexpr ClassInfo kInfo{
    "CloudApiClient",
    "CloudApiClient(api_url, api_key=None, organization_id=None, project_id=None, namespace=None, "
    "user_agent=None)\n--\n\n",
    ExcType::Api, &construct, kMethods, {}};

}  // namespace
}  // namespace api_client_class

// The one function in this file with external linkage. The constructor, the local methods and the
// tables sit in an unnamed namespace, and other code reaches the class through this type object
// alone.
PyObject* cloud_api_client_type() { return ClassGlue<api_client_class::kInfo>::type(); }

}  // namespace cloud::py
