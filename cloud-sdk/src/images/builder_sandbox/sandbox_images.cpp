// Template builds on the platform API and the builder-sandbox build driver.
#include "images/builder_sandbox/sandbox_images.h"

#include <algorithm>
#include <cstdio>

#include "core/client.h"
#include "foundation/json/json.h"
#include "foundation/url/url.h"
#include "images/builder_commands.h"
#include "images/builder_sandbox/builder_diagnosis.h"
#include "images/builder_reach.h"
#include "images/builder_sandbox/health_probe.h"
#include "images/image_http.h"
#include "images/registry_credentials.h"
#include "sandbox_templates/sandbox_templates.h"
#include "sandboxes/sandbox_api_client.h"

namespace cloud::sdk {
namespace {

using E = SandboxImageBuildError;
using namespace std::chrono_literals;

// Turns a planned Dockerfile into a registered sandbox image: a prepare call to the platform, a
// rootfs build inside a temporary builder sandbox, and a complete call that registers the result.
// build_sandbox_image_rootfs drives the whole path: it prepares the build, sizes and creates the
// sandbox, hands over to InSandbox::run, has failures diagnosed and then deletes the sandbox. The
// prepare answer lives on in two forms, a typed record that steers this code and the full JSON
// spec from which the builder's document is made. Errors travel as BuildResult values, so a
// failing step returns early; between creating and deleting the sandbox, the driver must not do so
// itself.
constexpr std::int64_t kBuilderTimeoutSecs = 300;
constexpr std::chrono::seconds kBuilderRunningLimit{120};
constexpr std::uint64_t kSnapshotPartBytes = 67108864;  // 64 MiB
// With 64 MiB parts this cap is reached at 640,000 MiB, which is 625 GiB of target disk; larger
// targets still ask for 10,000 parts.
constexpr std::uint64_t kMaxSnapshotParts = 10000;
// What the builder's daemon answers is held to what the road can need: the
// largest answer is the snapshot upload's grant, a signed URL for each of up
// to 10,000 parts, a few KiB each.
constexpr std::size_t kBuilderAnswerLimit = std::size_t(64) << 20;

// Half a scope gives no scope here, not an error. prepare_sandbox_template_build builds its path
// first, and that step refuses a half-set scope before any lookup runs.
std::optional<TemplateScope> scope_of(const ImageServiceAccess& access) {
  if (access.organization_id && access.project_id)
    return TemplateScope{*access.organization_id, *access.project_id};
  return std::nullopt;
}

// A template without a format version counts as not CAS and may be used as a build source.
bool is_cas_format(const std::optional<std::string>& format) {
  return format && *format == "content_addressed_streaming_v1";
}

// Takes the JSON object made by resolve_template_reference and reads back its "reference" member,
// so the message shows the image as the Dockerfile wrote it, not the template's own name.
E cas_source_failure(const json::Value& reference) {
  const auto* name = reference.find("reference");
  return E::message("'" + (name != nullptr ? name->as_string() : std::string()) +
                    "' resolves to a CAS (content-addressed streaming) image, which the platform "
                    "rootfs builder cannot use as a build source; build with the CAS option "
                    "enabled to run this build through the Image Service");
}


}  // namespace

// The two ids must be both set or both absent. With "o1" and "p1" the result is
// /platform/v1/organizations/o1/projects/p1/sandbox-template-builds; with neither it is the
// unscoped path; with one it is a configuration error.
BuildResult<std::string> sandbox_template_builds_path(const ImageServiceAccess& access) {
  if (access.organization_id.has_value() != access.project_id.has_value())
    return std::unexpected(E::configuration("Sandbox image build scope is incomplete"));
  if (!access.organization_id) return std::string("/platform/v1/sandbox-template-builds");
  return "/platform/v1/organizations/" + url::encode_path_segment(*access.organization_id) +
         "/projects/" + url::encode_path_segment(*access.project_id) + "/sandbox-template-builds";
}

rt::awaitable<BuildResult<std::optional<ResolvedTemplateReference>>> resolve_template_reference(
    const ImageServiceAccess& access, const HttpTransport& transport, std::string reference) {
  auto found = co_await sandbox_templates_find_by_name(transport, scope_of(access), reference);
  if (!found) co_return std::unexpected(E::client(std::move(found.error())));
  // No template of that name is a success with an empty optional, unlike a failed lookup. Callers
  // go on without a template for that reference.
  if (!*found) co_return std::optional<ResolvedTemplateReference>();
  const SandboxTemplate& t = **found;
  const std::string quoted = "platform returned a template lookup for '" + reference + "' without ";
  // The id, name and snapshot id are optional in the lookup's answer but dereferenced below, so a
  // record lacking one must be turned away first.
  if (!t.id) co_return std::unexpected(E::message(quoted + "an id"));
  if (!t.name) co_return std::unexpected(E::message(quoted + "a name"));
  if (!t.snapshot_id) co_return std::unexpected(E::message(quoted + "a snapshot id"));
  json::Object ref(json::ObjectOrder::Sorted);
  ref.insert("name", json::Value(*t.name));
  // A template that does not say whether it is public is sent as not public.
  ref.insert("public", json::Value(t.public_.value_or(false)));
  ref.insert("reference", json::Value(reference));
  ref.insert("snapshotId", json::Value(*t.snapshot_id));
  ref.insert("templateId", json::Value(*t.id));
  // The format version travels beside the JSON object, not in it, so the CAS check can read it
  // without it reaching the prepare request.
  co_return ResolvedTemplateReference{json::Value(std::move(ref)), t.snapshot_format_version};
}

// Looks up the templates behind the Dockerfile's images, refuses those the rootfs builder cannot
// use, then posts the plan. All lookups and refusals come before the POST, so a refused plan does
// not start a build on the platform.
rt::awaitable<BuildResult<PreparedTemplateBuild>> prepare_sandbox_template_build(
    const ImageServiceAccess& access, const HttpTransport& transport, const DockerfilePlan& plan,
    bool is_public) {
  auto path = sandbox_template_builds_path(access);
  if (!path) co_return std::unexpected(std::move(path.error()));
  std::optional<ResolvedTemplateReference> parent;
  // Imports, bases that name an earlier stage, references with an unexpanded '$' and references
  // pinned with '@' are not looked up as templates. "python:3.12" is looked up; "${BASE}" and
  // "python@sha256:..." are not, and they build without a parent.
  const bool look_up_base = !plan.import_image_reference && !plan.base_is_stage &&
                            plan.base_image.find('$') == std::string::npos &&
                            plan.base_image.find('@') == std::string::npos;
  if (look_up_base) {
    auto found = co_await resolve_template_reference(access, transport, plan.base_image);
    if (!found) co_return std::unexpected(std::move(found.error()));
    parent = std::move(*found);
  }
  std::vector<ResolvedTemplateReference> additional;
  for (const auto& reference : plan.referenced_images) {
    auto found = co_await resolve_template_reference(access, transport, reference);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // References that match no template are left out, so this list can be shorter than
    // plan.referenced_images. Order is kept.
    if (*found) additional.push_back(std::move(**found));
  }
  // This check must stay ahead of the loop that fills the images array: that loop moves the
  // reference objects away, and the failure message reads them.
  if (parent && is_cas_format(parent->snapshot_format_version))
    co_return std::unexpected(cas_source_failure(parent->reference));
  for (const auto& a : additional)
    if (is_cas_format(a.snapshot_format_version)) co_return std::unexpected(cas_source_failure(a.reference));

  json::Value::Array images;
  for (auto& a : additional) images.push_back(std::move(a.reference));
  json::Object body(json::ObjectOrder::Sorted);
  body.insert("additionalLocalImages", json::Value(std::move(images)));
  body.insert("baseImage", json::Value(plan.base_image));
  body.insert("dockerfile", json::Value(plan.dockerfile_text));
  body.insert("name", json::Value(plan.image_name));
  // Without a parent the member is sent as JSON null, not omitted. The same condition picks "diff"
  // or "base" for rootfsNodeKind, so the two members agree.
  body.insert("parentTemplate", parent ? parent->reference : json::Value());
  body.insert("public", json::Value(is_public));
  body.insert("rootfsNodeKind", json::Value(parent ? "diff" : "base"));
  auto answer = co_await post_json(transport, *path, json::to_string(json::Value(std::move(body))),
                                   "failed to prepare sandbox image build");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Read from the text itself: a member given twice must not pass.
  auto record = json::read<PreparedSandboxTemplateBuild>(answer->text);
  if (!record) co_return std::unexpected(E::json(std::move(record.error())));
  // The record is parsed from the answer's text and the spec is the already parsed value, so both
  // describe the same answer.
  co_return PreparedTemplateBuild{std::move(*record), std::move(answer->value)};
}

// The path is built anew from the access data, so callers must pass the same scope that prepared
// the build. The platform's answer is returned whole, without checks on its members.
rt::awaitable<BuildResult<json::Value>> complete_sandbox_template_build(
    const ImageServiceAccess& access, const HttpTransport& transport, std::string build_id,
    const CompleteSandboxTemplateBuildRequest& request) {
  auto path = sandbox_template_builds_path(access);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto answer = co_await post_json(transport,
                                   *path + "/" + url::encode_path_segment(build_id) + "/complete",
                                   encode_complete_request(request),
                                   "failed to complete sandbox image build");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->value);
}

namespace {

// Two texts cover the enum: any kind other than ContentDigest gets the build-arg wording, so a new
// kind needs its own case here.
const char* reference_reason(ImageReferenceWarningKind kind) {
  return kind == ImageReferenceWarningKind::ContentDigest
             ? "is pinned to a content digest, which cannot be matched by a locally-loaded image"
             : "contains a build-arg expansion that the SDK does not resolve at planning time";
}

// 1.5 becomes "1.50". snprintf bounds the write, so a number too long for the buffer comes out cut
// but still terminated.
std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Steps that run while the builder sandbox exists; the caller deletes it.
struct InSandbox {
  // The reference members point into the caller's coroutine frame, which has to outlive run(). The
  // struct is filled by position, so reordering or inserting members means changing the
  // initializer in build_sandbox_image_rootfs as well.
  const SandboxImageBuildOptions& options;
  const DockerfilePlan& plan;
  const BuildContextUpload& upload;
  const BuildProgressSink& sink;
  const ImageServiceAccess& access;
  const HttpTransport& platform;
  const HttpTransport& sandbox_transport;
  const SandboxApiClient& api;
  // Not const, unlike its neighbours: run() passes the spec on to receive the signed upload before
  // the builder's document is made from it.
  PreparedTemplateBuild& prepared;
  // The same target size in two units: bytes go to the metadata parsing, MiB to the part count.
  std::uint64_t target_bytes;
  std::uint64_t target_mib;
  const std::string& sandbox_id;
  // Both start from the create answer; run() fills in whichever is missing once the sandbox is
  // running.
  std::optional<std::string> server_url;
  std::optional<std::string> routing_hint;

  // Empty until run() has resolved the sandbox's address. lock_builder_spec dereferences it
  // unchecked, and the caller tests it before asking for a diagnosis.
  std::optional<SandboxProxyClient> proxy;
  // Written while the builder runs and read afterwards by the caller's failure diagnosis.
  BuilderObservations seen;
  bool working = false;  // failures from here on are diagnosed

  // Sets the spec file to mode 0600 as root. The file must already exist, since chmod does not
  // create it; run() therefore writes it empty before the first call.
  rt::awaitable<BuildResult<void>> lock_builder_spec() {
    BuilderCommand chmod;
    chmod.command = "chmod";
    chmod.args = {"0600", std::string(kBuilderSpecPath)};
    chmod.as_root = true;
    co_return co_await run_builder_command(*proxy, std::move(chmod));
  }

  // Takes the running order from sandbox start to image registration. A failure simply returns:
  // cleanup and diagnosis belong to the caller, which looks at working and proxy to decide what
  // can still be asked of the sandbox.
  rt::awaitable<BuildResult<json::Value>> run() {
    auto waited = co_await wait_builder_sandbox_running(api, sandbox_id, "running",
                                                        kBuilderRunningLimit);
    if (!waited) co_return std::unexpected(std::move(waited.error()));
    // The create answer's members win whenever present, even blank.
    if (!server_url) server_url = waited->sandbox_url;
    if (!routing_hint) routing_hint = waited->routing_hint;
    emit_build_event(sink, BuildEvent::status("Rootfs builder sandbox " + sandbox_id + " is running"));
    // Has to follow the two fallbacks above, because the address and the routing hint go into the
    // client here.
    auto client = resolve_sandbox_proxy_url(sandbox_transport, sandbox_id, server_url, routing_hint);
    if (!client) co_return std::unexpected(std::move(client.error()));
    proxy = std::move(*client);
    // Set before the first request so that it covers the large signing answer further down.
    proxy->transport.set_answer_limit(kBuilderAnswerLimit);
    // A sandbox reported as running may not answer requests yet, so this second wait comes before
    // the first real work.
    if (auto ready = co_await wait_builder_ready(*proxy); !ready)
      co_return std::unexpected(std::move(ready.error()));
    // Set only now, so that a sandbox that never came up is reported with its own error and not
    // sent through a diagnosis that has to query it.
    working = true;
    seen.disk_full_seen = false;

    // Stays empty when the platform gave no snapshot path; the metadata parsing at the end
    // receives it either way.
    std::optional<std::string> signed_uri;
    if (prepared.record.snapshot_rel_path) {
      // Rounds the target up to whole 64 MiB parts: 100 MiB gives (100 + 63) / 64 = 2 parts,
      // 10,240 MiB gives 160. A zero target still asks for one part, and the cap keeps the count
      // well within the 32-bit field it is cast to.
      const std::uint64_t parts =
          target_mib == 0 ? 1 : std::min<std::uint64_t>((target_mib + 63) / 64, kMaxSnapshotParts);
      BlobSignRequest upload_request{
          BlobSignTarget{BlobSignTarget::Artifact{*prepared.record.snapshot_rel_path}},
          BlobSignOp{BlobSignOp::PutArtifact{
              MultipartHint{static_cast<std::uint32_t>(parts), kSnapshotPartBytes}}}};
      auto grant = co_await sandbox_proxy_sign_blob(*proxy, std::move(upload_request));
      if (!grant) co_return std::unexpected(E::client(std::move(grant.error())));
      auto uri = attach_signed_upload(prepared.spec, std::move(grant->value));
      if (!uri) co_return std::unexpected(std::move(uri.error()));
      // Kept for later, when the builder's metadata is parsed against the upload that was granted.
      signed_uri = std::move(*uri);
      if (auto ok = co_await validate_prepared_spec(*proxy, prepared.record.parent, prepared.spec); !ok)
        co_return std::unexpected(std::move(ok.error()));
      if (auto ok = co_await check_additional_local_images(*proxy, prepared.spec); !ok)
        co_return std::unexpected(std::move(ok.error()));
    }

    if (auto ok = co_await prepare_builder_build_dir(*proxy); !ok)
      co_return std::unexpected(std::move(ok.error()));
    // An imported image has no build context, so the upload callback is not called for it.
    if (!plan.import_image_reference) {
      emit_build_event(sink, BuildEvent::status("Uploading build context..."));
      if (auto ok = co_await upload(*proxy, plan.context_dir, sink); !ok)
        co_return std::unexpected(std::move(ok.error()));
    }
    // Loaded after the context upload, so the credentials are not held in memory while that runs.
    auto credentials = co_await load_registry_credentials();
    if (!credentials) co_return std::unexpected(std::move(credentials.error()));
    // The credentials go in as a view into the loaded object, or as nullopt when there are none.
    // That object must therefore stay alive until this call has returned.
    auto spec = build_rootfs_spec(
        prepared.spec, prepared.record.parent, plan, options.disk_mb,
        *credentials ? std::optional<std::string_view>((*credentials)->view()) : std::nullopt,
        options.docker_compat);
    if (!spec) co_return std::unexpected(std::move(spec.error()));
    // From here on the spec is the one that carries the credentials, so the loaded copy is dropped
    // at once.
    credentials->reset();
    {
      // Lives for this block, so the guard on the credentials member is gone before the builder
      // starts.
      const CredentialsInDocument held(*spec, "dockerConfigJson");
      if (auto ok = co_await ensure_builder_dir(*proxy, std::string(kBuilderSpecPath)); !ok)
        co_return std::unexpected(std::move(ok.error()));
      // The document may carry registry credentials and the build directory
      // is open to every user: the file is made empty and root's alone
      // before the document goes in.
      if (auto made = co_await sandbox_proxy_write_file(*proxy, std::string(kBuilderSpecPath), {});
          !made)
        co_return std::unexpected(E::client(std::move(made.error())));
      if (auto ok = co_await lock_builder_spec(); !ok) co_return std::unexpected(std::move(ok.error()));
      // Fills the file that was just restricted. Swapping this with the chmod would leave the
      // document under the file's initial mode for a moment.
      if (auto wrote = co_await sandbox_proxy_write_secret_file(*proxy, std::string(kBuilderSpecPath),
                                                                held.text(true));
          !wrote)
        co_return std::unexpected(E::client(std::move(wrote.error())));
    }
    // Once more: a daemon that writes a new file in place of the one it
    // finds leaves the new one's mode to its umask.
    if (auto ok = co_await lock_builder_spec(); !ok) co_return std::unexpected(std::move(ok.error()));

    emit_build_event(sink, BuildEvent::status("Running offline rootfs builder..."));
    // Declared outside the block so that the probe is stopped on success and failure alike, before
    // the result is looked at.
    BuildResult<void> built;
    {
      auto probe = start_builder_health_probe(*proxy);
      // The command to run comes from the platform's prepare answer. The disk-full flag is passed
      // along so that a later diagnosis can take it into account.
      built = co_await run_rootfs_builder(*proxy, prepared.record.builder.command,
                                          seen.disk_full_seen, sink);
      probe.abort();
    }
    if (!built) co_return std::unexpected(std::move(built.error()));

    auto metadata = co_await read_rootfs_builder_metadata(*proxy);
    if (!metadata) co_return std::unexpected(std::move(metadata.error()));
    // Joins what the builder reported with what was prepared: the record, the signed upload's URI
    // and the target size. A mismatch or unreadable report ends the build before anything is
    // registered.
    auto completion =
        parse_rootfs_builder_metadata(prepared.record, *metadata, signed_uri, target_bytes);
    if (!completion) co_return std::unexpected(std::move(completion.error()));
    emit_build_event(sink, BuildEvent::status("Completing image registration..."));
    // Goes to the platform API, not through the sandbox. A failure here still counts as working,
    // so it is diagnosed like a builder failure.
    auto answer = co_await complete_sandbox_template_build(access, platform,
                                                           prepared.record.build_id, *completion);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // The id is used for the status line alone: a missing or non-string id shows as "-" and does
    // not fail a finished build. The pointer looks into the answer, so it must be used before the
    // answer is moved out.
    const auto* id = answer->find("id");
    emit_build_event(sink, BuildEvent::status("Image '" + plan.image_name + "' registered (" +
                                              (id != nullptr && id->is_string() ? id->as_string()
                                                                                : std::string("-")) +
                                              ")"));
    co_return std::move(*answer);
  }
};

}  // namespace

// The parameters are taken by value so that the coroutine owns them across its suspensions;
// InSandbox holds references to these copies.
rt::awaitable<BuildResult<json::Value>> build_sandbox_image_rootfs(
    SandboxImageBuildOptions options, DockerfilePlan plan, BuildContextUpload upload,
    BuildProgressSink sink) {
  emit_build_event(sink, BuildEvent::status("Selected image name: " + plan.image_name));
  for (const auto& entry : plan.build_only_instructions) {
    emit_build_event(sink, BuildEvent::warning(
                               "Dockerfile instruction '" + entry.instruction +
                               "' is applied during the image build but has no effect when "
                               "running sandboxes from this image."));
  }
  for (const auto& w : plan.reference_warnings) {
    emit_build_event(
        sink, BuildEvent::warning(
                  "line " + std::to_string(w.line) + ": image reference '" + w.reference + "' " +
                  reference_reason(w.kind) +
                  ". The build will pull this image from the configured registry instead of "
                  "using a Quillmarsh template. If '" +
                  w.reference +
                  "' was meant to resolve to a Quillmarsh template, the resulting build image "
                  "will be larger than a diff against that template."));
  }
  if (options.docker_compat) {
    emit_build_event(sink, BuildEvent::warning(
                               "Docker compatibility mode is enabled. This uses Docker/BuildKit "
                               "export for rootfs materialization, which can be slower and may "
                               "require a larger builder sandbox disk."));
  }
  auto access = require_scope_for_pat(options.api_url, options.token.view(), options.namespace_,
                                      options.use_scope_headers, options.organization_id,
                                      options.project_id, options.user_agent);
  // Up to the create call further down there is no sandbox to clean up, so these steps may return
  // directly.
  if (!access) co_return std::unexpected(std::move(access.error()));
  emit_build_event(sink, BuildEvent::status("Preparing rootfs build..."));

  auto platform = build_http_transport(new_image_api_client_config(access->api_url, *access));
  if (!platform) co_return std::unexpected(E::client(std::move(platform.error())));
  // Must come before the sandbox is created: the record supplies the builder's image, command and
  // default resources, and the parent's disk size.
  auto prepared = co_await prepare_sandbox_template_build(*access, *platform, plan, options.is_public);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  const auto& record = prepared->record;
  // The mode shown follows the platform's answer, not the kind that was requested.
  emit_build_event(sink, BuildEvent::status(std::string("Build mode: Rootfs") +
                                            (record.rootfs_node_kind == "diff" ? "Diff" : "Base")));

  auto sandbox_transport = sandbox_api_client_for_api_url(*access);
  if (!sandbox_transport) co_return std::unexpected(std::move(sandbox_transport.error()));
  SandboxApiClient api{*sandbox_transport, *sandbox_transport, access->namespace_,
                       is_local_api_host(access->api_url)};

  // The target size is chosen in this order: an explicit disk_mb, the parent's rootfs size for a
  // diff, then the default. An explicit size also avoids the need for the parent's.
  std::uint64_t target_bytes = kDefaultRootfsDiskBytes;
  if (options.disk_mb) {
    auto bytes = disk_mb_to_bytes(*options.disk_mb);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    target_bytes = *bytes;
  } else if (record.parent) {
    // A diff without a known parent size stops here and does not fall back to the default, which
    // could differ from the parent's disk.
    if (!record.parent->rootfs_disk_bytes) {
      co_return std::unexpected(E::message(
          "platform API did not return parent rootfsDiskBytes for diff builds; pass --disk_mb "
          "explicitly or update Platform API"));
    }
    target_bytes = *record.parent->rootfs_disk_bytes;
  }
  auto target_mib = rootfs_disk_bytes_to_megabytes(target_bytes);
  if (!target_mib) co_return std::unexpected(std::move(target_mib.error()));

  const double cpus = options.cpus.value_or(record.builder.cpus);
  const std::int64_t memory_mb = options.memory_mb.value_or(record.builder.memory_mb);
  // The builder's disk is at least as large as the target rootfs, even against an explicit option:
  // a requested 10,240 with a target of 20,480 gives 20,480.
  const std::uint64_t disk_mb =
      std::max(options.builder_disk_mb.value_or(record.builder.disk_mb), *target_mib);
  // The memory figure is clamped at zero for this line because a negative value would turn into a
  // huge one when cast to unsigned. The request below carries memory_mb as it is.
  emit_build_event(sink, BuildEvent::status(
                             "Builder resources: " + fixed2(cpus) + " CPU, " +
                             format_byte_size(mib_to_display_bytes(
                                 static_cast<std::uint64_t>(std::max<std::int64_t>(memory_mb, 0)))) +
                             ", " + format_byte_size(mib_to_display_bytes(disk_mb)) + " disk"));
  emit_build_event(sink, BuildEvent::status("Target rootfs size: " + format_byte_size(target_bytes)));
  emit_build_event(sink, BuildEvent::status("Creating rootfs builder sandbox from " +
                                            record.builder.image + "..."));

  CreateSandboxRequest create;
  create.image = record.builder.image;
  create.resources.cpus = cpus;
  create.resources.memory_mb = memory_mb;
  create.resources.disk_mb = disk_mb;
  create.timeout_secs = kBuilderTimeoutSecs;
  auto created = co_await sandbox_api_create_sandbox(api, std::move(create));
  if (!created) co_return std::unexpected(E::client(std::move(created.error())));
  // Copied out, since the run, the cleanup and the final error all need the id.
  const std::string sandbox_id = created->value.sandbox_id;

  // From here to the delete call nothing may return early, or the sandbox would be left running
  // until its timeout.
  InSandbox work{options,   plan,         upload,     sink,     *access,
                 *platform, *sandbox_transport, api,  *prepared, target_bytes,
                 *target_mib, sandbox_id, created->value.sandbox_url, created->value.routing_hint,
                 std::nullopt, BuilderObservations{}, false};
  auto result = co_await work.run();
  // The diagnosis talks to the sandbox, so it has to happen before the delete. It replaces the
  // plain error with its own finding.
  if (!result && work.working && work.proxy) {
    result = std::unexpected(
        co_await diagnose_builder_failure(std::move(result.error()), *work.proxy, work.seen));
  }
  // Runs whatever the outcome was. A failed delete is only a warning: it neither spoils a
  // registered image nor hides the build's own error.
  if (auto deleted = co_await sandbox_api_delete_sandbox(api, sandbox_id); !deleted) {
    emit_build_event(sink, BuildEvent::warning("Failed to terminate rootfs builder sandbox " +
                                               sandbox_id + " during cleanup: " +
                                               deleted.error().display()));
  }
  if (!result) {
    // Adds the sandbox id and build id to the error, so that a failure can be matched to both.
    co_return std::unexpected(
        E::in_builder_sandbox(std::move(result.error()), sandbox_id, record.build_id));
  }
  co_return result;
}

}  // namespace cloud::sdk
