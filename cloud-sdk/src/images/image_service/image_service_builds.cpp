// The Image Service build driver: options, registered-image pins, the build
// creation, the context archive's upload to the pre-signed URL and its seal,
// then the wait.
#include "images/image_service/image_service_builds.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "core/client.h"
#include "foundation/codec/hex.h"
#include "foundation/crypto/sha.h"
#include "foundation/fs/unique_fd.h"
#include "foundation/json/json.h"
#include "foundation/url/url.h"
#include "images/context_archive.h"
#include "images/image_http.h"
#include "images/image_service/image_service_answers.h"
#include "images/registry_credentials.h"

namespace cloud::sdk {

namespace {

using E = SandboxImageBuildError;

constexpr std::uint64_t kDefaultDiskMb = 10240;
// 2^44 MiB times 2^20 bytes per MiB is 2^64, one more than a 64-bit count can hold, so the limit
// itself is refused as well.
constexpr std::uint64_t kDiskMbLimit = 1ull << 44;  // MiB beyond this overflow a byte count

// Compares ASCII letters without regard to case and independent of the locale. The length must
// match too: "Scratch" holds, "scratch:1" does not.
bool is_scratch(std::string_view reference) {
  constexpr std::string_view kScratch = "scratch";
  if (reference.size() != kScratch.size()) return false;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    char c = reference[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScratch[i]) return false;
  }
  return true;
}

// The two lists run in parallel: entry i of both comes from the same Dockerfile reference. The
// first goes into the request, the second into the error text.
struct PinnedParents {
  json::Value::Array parents;
  std::vector<std::string> references;
};

// Turns the Dockerfile's image references into pins of an image id and the reference as written. A
// reference that names an id is pinned without a request; any other is looked up by name. The
// first error ends the whole pass, and the order of the candidates is kept in the result.
rt::awaitable<BuildResult<PinnedParents>> pin_registered_parents(const HttpTransport& transport,
                                                                 const DockerfilePlan& plan,
                                                                 const BuildProgressSink& sink) {
  std::vector<std::string> candidates;
  // A base that is an earlier stage or scratch is no image to look up. One with '$' still holds a
  // variable, and one with '@' already names a digest. This filter covers the base alone; the
  // plan's other references are taken as they are.
  if (!plan.base_is_stage && !is_scratch(plan.base_image) &&
      plan.base_image.find('$') == std::string::npos && plan.base_image.find('@') == std::string::npos)
    candidates.push_back(plan.base_image);
  candidates.insert(candidates.end(), plan.referenced_images.begin(), plan.referenced_images.end());

  PinnedParents out;
  for (const std::string& a : candidates) {
    // `b` is the name to look up and `a` the text in the Dockerfile. Where the two differ, the
    // reference was mapped to a CAS name, which decides below whether a failed lookup is an error.
    const std::string b = cas_image_repository(a);
    // Three outcomes: an error for a malformed reference, an id when the reference carries one, or
    // nothing, which leads to the lookup by name.
    auto direct = parse_cas_image_id(a);
    if (!direct) co_return std::unexpected(std::move(direct.error()));
    std::optional<std::string> id = std::move(*direct);
    if (id) {
      emit_build_event(sink, BuildEvent::status("Resolved '" + a + "' to registered image " +
                                                std::string(kCasImageScheme) + *id));
    } else {
      auto found = co_await lookup_image_name(transport, b);
      if (!found) co_return std::unexpected(std::move(found.error()));
      if (!*found) {
        // A reference that was mapped to a CAS name has to exist there, so a miss ends the build
        // here, before it is created.
        if (b != a) {
          co_return std::unexpected(E::message(
              "CAS base image '" + b + "' was not found while resolving Dockerfile reference '" +
              a + "'. Publish the CAS base first or use an existing quillmarsh/cas image."));
        }
        continue;  // an ordinary registry image: the builder pulls it
      }
      id = std::move(**found);
      if (b == a) {
        emit_build_event(sink, BuildEvent::status("Resolved '" + a + "' to registered image " +
                                                  std::string(kCasImageScheme) + *id));
      } else {
        emit_build_event(sink, BuildEvent::status("Resolved '" + a + "' through CAS image '" + b +
                                                  "' to " + std::string(kCasImageScheme) + *id));
      }
    }
    json::Object parent(json::ObjectOrder::Sorted);
    parent.insert("image_id", json::Value(*id));
    // The pin repeats the reference exactly as the Dockerfile has it, not the mapped name `b`.
    parent.insert("reference", json::Value(a));
    out.parents.push_back(json::Value(std::move(parent)));
    out.references.push_back(a);
  }
  // Checked after the loop so that the message can list every registered image, not just the first
  // one over the limit. Three pins pass and four fail; references skipped above do not count.
  if (out.parents.size() > kMaxPinnedParents) {
    std::string joined;
    for (const auto& r : out.references) joined += (joined.empty() ? "" : ", ") + r;
    co_return std::unexpected(E::message(
        "the Dockerfile references " + std::to_string(out.parents.size()) +
        " registered images (" + joined + ") but a build may pin at most " +
        std::to_string(kMaxPinnedParents)));
  }
  co_return out;
}

struct UploadCapability {
  std::string url;
  std::string method;
};

// Reads the creation answer's upload capability and holds it against the finished archive's size.
// No max_bytes means no cap, and an archive of exactly the cap passes. A missing url is an error,
// while a missing method becomes PUT.
BuildResult<UploadCapability> check_upload_capability(const json::Value& given,
                                                      std::uint64_t size) {
  auto capability = read_answer<UploadCapabilityAnswer>(given);
  if (const auto& cap = capability.max_bytes.value; cap && size > *cap) {
    return std::unexpected(E::message("build context is " + std::to_string(size) +
                                      " bytes, above the Image Service cap of " +
                                      std::to_string(*cap)));
  }
  auto& url = capability.url.value;
  if (!url) return std::unexpected(E::message("context upload capability carries no url"));
  std::string method = std::move(capability.method.value).value_or("PUT");
  // HTTP gives methods and header names the same token grammar, so the header check serves here:
  // it refuses an empty method or one with a space or line break, which would spoil the request
  // line.
  if (!http::is_valid_header_name(method))
    return std::unexpected(E::message("context upload capability method is invalid"));
  return UploadCapability{std::move(*url), std::move(method)};
}

constexpr std::string_view kArchiveChanged = "build context archive changed after it was hashed";

// The archive as the upload reads it, hashed on the way. The seal names the
// digest taken when the archive was written, so a file changed since then
// fails the upload before its last piece leaves. Owns its own descriptor: the
// engine may hold the source a little after the upload ends.
class HashedArchiveSource final : public http::BodySource {
 public:
  // Takes over the descriptor. Size and digest are those recorded when the archive was written,
  // and each piece sent is measured against them.
  HashedArchiveSource(fs::UniqueFd fd, const ContextArchive& archive)
      : fd_(std::move(fd)), size_(archive.size), expected_(archive.sha256_hex) {}

  rt::awaitable<std::expected<std::string, std::string>> next() override {
    // The empty string marks the end of the body, so no other return may hand out an empty piece.
    if (sent_ == size_) co_return std::string();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - sent_, kPiece));
    std::string piece(want, '\0');
    const int fd = fd_.get();
    // pread with its own offset neither uses nor moves the file position, which a duplicated
    // descriptor shares with the one it was made from.
    const auto at = static_cast<off_t>(sent_);
    const ssize_t n = co_await rt::run_blocking([&]() -> ssize_t {
      for (;;) {
        const ssize_t r = ::pread(fd, piece.data(), want, at);
        if (r < 0 && errno == EINTR) continue;
        // The error travels in the return value because errno belongs to the thread that made the
        // call, and the coroutine may go on in another one.
        return r < 0 ? -errno : r;
      }
    });
    if (n < 0) co_return std::unexpected(IoError::from_errno(static_cast<int>(-n)).text);
    // The end of the file before size_ bytes means that the archive was cut short after it was
    // hashed.
    if (n == 0) co_return std::unexpected(changed());
    // pread may return less than asked for. The piece shrinks to what came, and the next call goes
    // on from sent_.
    piece.resize(static_cast<std::size_t>(n));
    sha_.update(piece.data(), piece.size());
    sent_ += static_cast<std::uint64_t>(n);
    // The digest is compared while the last piece is still held back, so a changed archive never
    // goes out in full. With 150000 bytes the pieces are 65536, 65536 and 18928 when no read is
    // short, and the check falls on the third.
    if (sent_ == size_) {
      const auto digest = sha_.finish();
      if (codec::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()),
                                             digest.size())) != expected_)
        co_return std::unexpected(changed());
    }
    co_return piece;
  }

  // Lets the upload tell a changed archive from a failed connection. The flag is atomic because
  // the engine may call next() on another thread.
  bool was_changed() const { return changed_.load(); }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;

  std::string changed() {
    changed_.store(true);
    return std::string(kArchiveChanged);
  }

  fs::UniqueFd fd_;
  std::uint64_t size_;
  std::string expected_;
  crypto::Sha256 sha_;
  std::uint64_t sent_ = 0;
  std::atomic<bool> changed_{false};
};

}  // namespace

// The pre-signed URL is the whole grant: the upload carries none of the
// platform's headers (no Authorization, trace, user agent or time-out).
rt::awaitable<BuildResult<void>> upload_image_service_context(std::string url, std::string method,
                                                              int fd, ContextArchive archive) {
  // The duplicate belongs to the source, so the caller may close its own descriptor once this
  // returns even if the engine still holds the source. CLOEXEC keeps it out of programs started
  // meanwhile.
  fs::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) co_return std::unexpected(E::os(errno));
  auto source = std::make_shared<HashedArchiveSource>(std::move(own), archive);
  http::Client client(new_http_client_builder());
  http::Request request(std::move(method), std::move(url));
  // The source is shared rather than moved in, because was_changed() is asked after the send has
  // failed.
  request.body = http::StreamBody{source, archive.size};
  auto sent = co_await client.send_streamed(std::move(request));
  if (!sent) {
    // Asked first, since a changed archive also surfaces as a failed send and the transport's
    // error would hide the real cause.
    if (source->was_changed()) co_return std::unexpected(E::message(std::string(kArchiveChanged)));
    co_return std::unexpected(E::http_request(std::move(sent.error())));
  }
  Response response(std::move(*sent));
  if (!is_success(response.status())) {
    auto text = co_await response.text_or("");
    co_return std::unexpected(E::message("context upload failed (HTTP " +
                                         http_status_text(response.status()) + "): " + text));
  }
  co_return BuildResult<void>{};
}

namespace {

// Names the digest of the uploaded archive to the service. This goes through the platform's
// transport, unlike the upload itself.
rt::awaitable<BuildResult<void>> seal_context(const HttpTransport& transport,
                                              const std::string& build_id,
                                              const std::string& digest) {
  json::Object body(json::ObjectOrder::Sorted);
  body.insert("digest", json::Value(digest));
  // Encoding the id as one path segment keeps a '/' or '?' in it from changing which path is
  // called.
  auto request = transport.request(
      "POST", "/builds/" + url::encode_path_segment(build_id) + "/context/seal");
  request.json_body(json::to_string(json::Value(std::move(body))));
  auto sent = co_await send_raw(transport, std::move(request));
  if (!sent) co_return std::unexpected(build_send_failure(std::move(sent.error())));
  if (!is_success(sent->status())) {
    auto text = co_await sent->text_or("");
    co_return std::unexpected(E::message("context seal failed (HTTP " +
                                         http_status_text(sent->status()) + "): " + text));
  }
  co_return BuildResult<void>{};
}

}  // namespace

// Checks the options first, then loads credentials and settles access, and only then creates the
// build. A Dockerfile build next writes, uploads and seals its context; an import goes straight to
// the wait. Any failed step returns its error at once, and a failure after the creation leaves the
// created build as it is on the service.
rt::awaitable<BuildResult<json::Value>> build_sandbox_image_cas(
    SandboxImageBuildOptions options, DockerfilePlan plan,
    std::vector<std::pair<std::string, std::string>> build_args,
    std::vector<InMemoryContextFile> context_files, BuildProgressSink progress,
    std::optional<std::string> dockerfile_path) {
  // Options without effect here are gathered into one warning and do not fail the build.
  std::vector<std::string> ignored;
  if (options.builder_disk_mb) ignored.emplace_back("builder_disk_mb");
  if (options.docker_compat) ignored.emplace_back("docker_compat");
  if (!ignored.empty()) {
    std::string names;
    for (const auto& n : ignored) names += (names.empty() ? "" : ", ") + n;
    emit_build_event(progress, BuildEvent::warning("Image Service builds ignore: " + names + "."));
  }
  // The default fills in for an unset size only; a 0 given explicitly stays 0 and is refused
  // below.
  const std::uint64_t disk_mb = options.disk_mb.value_or(kDefaultDiskMb);
  if (disk_mb == 0) {
    co_return std::unexpected(
        E::message("--disk_mb must be greater than zero for CAS image builds"));
  }
  if (disk_mb >= kDiskMbLimit)
    co_return std::unexpected(E::message("--disk_mb is too large to convert to bytes"));
  auto resources = validate_builder_resources(options);
  if (!resources) co_return std::unexpected(std::move(resources.error()));
  auto credentials = co_await load_registry_credentials();
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  if (*credentials)
    emit_build_event(progress, BuildEvent::status("Forwarding local registry credentials to the build"));

  auto access = require_scope_for_pat(options.api_url, options.token.view(), options.namespace_,
                                      options.use_scope_headers, options.organization_id,
                                      options.project_id, options.user_agent);
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto transport =
      build_http_transport(new_image_api_client_config(image_service_base_url(access->api_url), *access));
  if (!transport) co_return std::unexpected(E::client(std::move(transport.error())));

  json::Object body(json::ObjectOrder::Sorted);
  // Both outlive the branch that sets them: the archive, written after the build is created, needs
  // the same walk and the same decision about the Dockerfile.
  std::optional<std::string> injected;
  BuildContextWalk walk;
  // An import names an existing image, so it has no parents, no build arguments and no context to
  // upload.
  const bool is_import = plan.import_image_reference.has_value();
  if (is_import) {
    body.insert("kind", json::Value("import"));
    body.insert("image_ref", json::Value(*plan.import_image_reference));
    body.insert("name", json::Value(plan.image_name));
  } else {
    // The pins are part of the creation request, so they have to be resolved before it is sent.
    auto pinned = co_await pin_registered_parents(*transport, plan, progress);
    if (!pinned) co_return std::unexpected(std::move(pinned.error()));
    // The walk decides where the Dockerfile goes, so it runs before the build
    // is created; the archive is written from the same walk.
    auto walked = walk_image_service_context(plan.context_dir);
    if (!walked) co_return std::unexpected(std::move(walked.error()));
    walk = std::move(*walked);
    DockerfilePlacement placement = choose_dockerfile_placement(plan, dockerfile_path, walk);
    injected = std::move(placement.injected_text);
    json::Object args(json::ObjectOrder::Sorted);
    // The values are moved out here; build_args must not be read after this loop.
    for (auto& [name, value] : build_args) args.insert(name, json::Value(std::move(value)));
    body.insert("kind", json::Value("dockerfile"));
    body.insert("dockerfile_path", json::Value(std::move(placement.dockerfile_path)));
    body.insert("parents", json::Value(std::move(pinned->parents)));
    body.insert("build_args", json::Value(std::move(args)));
    body.insert("name", json::Value(plan.image_name));
  }
  // The credentials go in as a view, which stays valid because `credentials` lives until the end
  // of this function.
  json::Value request = build_image_service_request_body(
      json::Value(std::move(body)), options.is_public, disk_mb, std::move(*resources),
      *credentials ? std::optional<std::string_view>((*credentials)->view()) : std::nullopt);
  auto created = co_await create_image_service_build(*transport, request, progress);
  if (!created) co_return std::unexpected(std::move(created.error()));

  if (!is_import) {
    auto build_id = image_service_build_id(*created);
    if (!build_id) co_return std::unexpected(std::move(build_id.error()));
    // Only an absent member stops the build here. A null or misshapen one passes and fails later
    // in check_upload_capability for want of a url.
    const auto capability = read_answer<CreatedBuildAnswer>(*created).context_upload.value;
    if (!capability) {
      co_return std::unexpected(
          E::message("Image Service build creation returned no context upload capability"));
    }
    emit_build_event(progress, BuildEvent::status("Creating build context archive..."));
    // Removed when it goes, whichever way this block ends.
    std::optional<LocalContextArchive> archive;
    {
      auto made = create_local_archive("quillmarsh-image-context-", ".tar");
      if (!made) co_return std::unexpected(std::move(made.error()));
      archive.emplace(std::move(*made));
    }
    auto written = write_image_service_context_tar(walk, injected, context_files, archive->fd());
    if (!written) co_return std::unexpected(std::move(written.error()));
    // The size is known only once the archive is written, so the cap is checked here, before the
    // first byte is sent.
    auto cap = check_upload_capability(*capability, written->size);
    if (!cap) co_return std::unexpected(std::move(cap.error()));
    emit_build_event(progress, BuildEvent::status("Uploading build context (" +
                                                  std::to_string(written->size) + " bytes)..."));
    if (auto up = co_await upload_image_service_context(cap->url, cap->method, archive->fd(),
                                                        *written);
        !up)
      co_return std::unexpected(std::move(up.error()));
    emit_build_event(progress, BuildEvent::status("Sealing build context..."));
    // Safe to name this digest only after the upload succeeded, because the upload itself compared
    // the bytes it read with it.
    if (auto sealed = co_await seal_context(*transport, *build_id, written->sha256_hex); !sealed)
      co_return std::unexpected(std::move(sealed.error()));
    // The local archive goes before the wait begins, so it does not take up disk space while the
    // build runs.
    archive.reset();
  }
  co_return co_await wait_image_service_build(*transport, *access, *created, plan.image_name,
                                              progress);
}

}  // namespace cloud::sdk
