// Image Service builds: requests, the relay, the wait, the log followers and
// the driver, in the order a build meets them.
#include "images/image_service/image_service_builds.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "core/client.h"
#include "foundation/codec/hex.h"
#include "foundation/crypto/sha.h"
#include "foundation/fs/unique_fd.h"
#include "foundation/json/json.h"
#include "foundation/runtime/channel.h"
#include "foundation/text/utf8.h"
#include "foundation/text/white_space.h"
#include "foundation/url/url.h"
#include "images/builder_commands.h"
#include "core/retry_rules.h"
#include "images/builder_reach.h"
#include "images/context_archive.h"
#include "images/image_http.h"
#include "images/image_service/image_service_context.h"
#include "images/registry_credentials.h"
#include "sandboxes/sandbox_api_client.h"

namespace cloud::sdk {

namespace {

using E = SandboxImageBuildError;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kDefaultDiskMb = 10240;
constexpr std::uint64_t kDiskMbLimit = 1ull << 44;  // MiB beyond this overflow a byte count
constexpr std::chrono::seconds kPollInterval{3};
constexpr std::uint64_t kWaitLimitSecs = 1800;
constexpr std::chrono::seconds kFinishGrace{2};
// How long a relayed line may sit before the waiting build hands it on.
constexpr std::chrono::milliseconds kRelaySlice{20};

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

std::optional<std::uint64_t> u64_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (m == nullptr || m->type() != json::Value::Type::U64) return std::nullopt;
  return m->as_u64();
}

// Shortest decimal form without an exponent: 2 -> "2", 0.5 -> "0.5".
std::string shortest_number(const json::Value& v) {
  double d = 0;
  if (v.type() == json::Value::Type::U64) d = static_cast<double>(v.as_u64());
  else if (v.type() == json::Value::Type::I64) d = static_cast<double>(v.as_i64());
  else d = v.as_f64();
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::to_string(d);
}


rt::awaitable<std::string> answer_text(Response& response) { co_return co_await response.text_or(""); }

}  // namespace

// --- Requests and records.

std::string image_service_base_url(std::string_view api_url) {
  if (const char* raw = std::getenv(std::string(kImageServiceUrlVariable).c_str())) {
    std::string_view value(raw);
    if (text::is_valid_utf8(value)) {
      value = text::trim_white_space(value);
      while (value.ends_with('/')) value.remove_suffix(1);
      if (!value.empty()) return std::string(value);
    }
  }
  while (api_url.ends_with('/')) api_url.remove_suffix(1);
  return std::string(api_url) + "/images/v4";
}

rt::awaitable<BuildResult<std::optional<std::string>>> lookup_image_name(
    const HttpTransport& transport, std::string name) {
  // Image names keep their "/"; nothing else of the name may change the path.
  auto segment = url::encode_path_keep_slashes(name);
  if (!segment) co_return std::unexpected(E::client(ClientError::client(segment.error())));
  auto sent = co_await send_raw(transport, transport.request("GET", "/names/" + *segment));
  if (!sent) co_return std::unexpected(build_send_failure(std::move(sent.error())));
  const std::uint16_t status = sent->status();
  if (status == 404 || status == 400) co_return std::optional<std::string>();
  if (!is_success(status)) {
    auto text = co_await answer_text(*sent);
    co_return std::unexpected(E::message("Image Service name lookup for '" + name +
                                         "' failed (HTTP " + http_status_text(status) +
                                         "): " + text));
  }
  auto answer = co_await read_json_answer(*sent);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto id = string_member(answer->value, "image_id")) co_return std::optional<std::string>(*id);
  co_return std::unexpected(
      E::message("Image Service name lookup for '" + name + "' returned no image_id"));
}

json::Value build_image_service_request_body(json::Value body, bool is_public,
                                             std::uint64_t disk_mb,
                                             std::optional<json::Value> builder_resources,
                                             std::optional<std::string_view> registry_credentials) {
  json::Object& o = body.as_object();
  o.insert("disk_mb", json::Value(disk_mb));
  if (is_public) o.insert("image_scope", json::Value("global"));
  if (builder_resources) o.insert("builder_resources", std::move(*builder_resources));
  if (registry_credentials)
    o.insert("registry_credentials_json", json::Value(std::string(*registry_credentials)));
  return body;
}

std::string describe_accepted_build(const json::Value& answer) {
  const std::string id = string_member(answer, "build_id").value_or("-");
  const json::Value* resources = member(answer, "builder_resources");
  if (resources != nullptr && resources->is_object()) {
    const json::Value* cpus = resources->find("cpus");
    auto memory = u64_member(*resources, "memory_mb");
    if (cpus != nullptr && cpus->is_number() && memory) {
      return "Build " + id + " accepted (builder: " + shortest_number(*cpus) + " CPU, " +
             std::to_string(*memory) + " MiB)";
    }
  }
  return "Build " + id + " accepted";
}

rt::awaitable<BuildResult<json::Value>> create_image_service_build(const HttpTransport& transport,
                                                                   json::Value& body,
                                                                   const BuildProgressSink& sink) {
  emit_build_event(sink, BuildEvent::status("Creating Image Service build..."));
  const CredentialsInDocument credentials(body, "registry_credentials_json");
  auto answer =
      co_await post_json(transport, "/builds", credentials.text(false), "Image Service rejected the build");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  emit_build_event(sink, BuildEvent::status(describe_accepted_build(answer->value)));
  co_return std::move(answer->value);
}

BuildResult<std::string> image_service_build_id(const json::Value& answer) {
  if (auto id = string_member(answer, "build_id")) return *id;
  return std::unexpected(E::message("Image Service build response carries no build_id"));
}

BuildResult<std::optional<std::string>> parse_cas_image_id(std::string_view reference) {
  if (!reference.starts_with(kCasImageScheme)) return std::optional<std::string>();
  const std::string_view digits = reference.substr(kCasImageScheme.size());
  const bool hex = digits.size() == 64 && std::all_of(digits.begin(), digits.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) {
    return std::unexpected(E::message("reference '" + std::string(reference) +
                                      "' uses the reserved " + std::string(kCasImageScheme) +
                                      " scheme but is not a 64-lowercase-hex image id"));
  }
  return std::optional<std::string>(std::string(digits));
}

std::string cas_image_repository(std::string_view reference) {
  constexpr std::string_view kPrefix = "quillmarsh/";
  if (!reference.starts_with(kPrefix)) return std::string(reference);
  const std::string_view rest = reference.substr(kPrefix.size());
  if (rest == "cas" || rest.starts_with("cas/") || rest.starts_with("cas:"))
    return std::string(reference);
  return "quillmarsh/cas/" + std::string(rest);
}

BuildResult<std::optional<json::Value>> validate_builder_resources(
    const SandboxImageBuildOptions& options) {
  if (!options.cpus && !options.memory_mb) return std::optional<json::Value>();
  json::Object out(json::ObjectOrder::Sorted);
  if (options.cpus) {
    if (!std::isfinite(*options.cpus))
      return std::unexpected(E::message("builder CPUs must be a finite number"));
    out.insert("cpus", json::Value(*options.cpus));
  }
  if (options.memory_mb) {
    if (*options.memory_mb < 0)
      return std::unexpected(E::message("builder memory must not be negative"));
    out.insert("memory_mb", json::Value(static_cast<std::uint64_t>(*options.memory_mb)));
  }
  return std::optional<json::Value>(json::Value(std::move(out)));
}

// --- Relay.

struct BuilderLogRelay::State {
  explicit State(std::size_t capacity) : queue(capacity) {}
  rt::Channel<BuildEvent> queue;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> reader_gone{false};
};

BuilderLogRelay::BuilderLogRelay(std::size_t capacity)
    : s_(std::make_shared<State>(capacity)) {}

BuilderLogRelay::~BuilderLogRelay() {
  s_->reader_gone.store(true);
  s_->queue.close();  // wakes a follower waiting to send its warning
}

void BuilderLogRelay::Writer::offer(BuildEvent event) const {
  if (s_->reader_gone.load()) return;
  if (!s_->queue.try_send(std::move(event)) && !s_->reader_gone.load() && s_->queue.is_open())
    s_->dropped.fetch_add(1);
}

rt::awaitable<void> BuilderLogRelay::Writer::send(BuildEvent event) const {
  if (s_->reader_gone.load()) co_return;
  (void)co_await s_->queue.send(std::move(event));
}

std::optional<BuildEvent> BuilderLogRelay::try_take() { return s_->queue.try_receive(); }

std::uint64_t BuilderLogRelay::take_dropped() { return s_->dropped.exchange(0); }

namespace {

void report_drops(BuilderLogRelay& relay, const BuildProgressSink& sink) {
  if (const std::uint64_t n = relay.take_dropped(); n != 0) {
    emit_build_event(sink, BuildEvent::warning("Dropped " + std::to_string(n) +
                                               " builder log events because the CLI could not "
                                               "keep up."));
  }
}

// Hands relayed events on as they come until `until`.
rt::awaitable<void> relay_until(BuilderLogRelay& relay, const BuildProgressSink& sink,
                                Clock::time_point until, const std::function<bool()>& stop_early) {
  for (;;) {
    while (auto event = relay.try_take()) emit_build_event(sink, std::move(*event));
    if (stop_early && stop_early()) co_return;
    const auto now = Clock::now();
    if (now >= until) co_return;
    if (!co_await rt::sleep(std::min<Clock::duration>(until - now, kRelaySlice))) co_return;
  }
}

// The running followers of one wait; dropping the set aborts them.
class FollowerSet {
 public:
  FollowerSet() : live_(std::make_shared<std::atomic<std::size_t>>(0)) {}
  FollowerSet(const FollowerSet&) = delete;
  FollowerSet& operator=(const FollowerSet&) = delete;
  ~FollowerSet() { abort(); }

  void spawn(rt::awaitable<void> task) {
    rt::CancelHandle cancel;
    live_->fetch_add(1);
    rt::spawn(std::move(task), [live = live_](std::expected<void, rt::TaskError>) {
      live->fetch_sub(1);
    }, cancel);
    cancels_.push_back(std::move(cancel));
  }
  std::size_t live() const { return live_->load(); }
  void abort() {
    for (const auto& c : cancels_) c.cancel();
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> live_;
  std::vector<rt::CancelHandle> cancels_;
};

rt::awaitable<void> finish_builder_log_followers(Clock::duration grace, FollowerSet& followers,
                                                 BuilderLogRelay& relay,
                                                 const BuildProgressSink& sink) {
  const auto deadline = Clock::now() + grace;
  const std::size_t running = followers.live();
  drain_builder_log_relay(relay, sink);
  if (running != 0 && Clock::now() < deadline) {
    // Until every follower has ended or the grace is over.
    std::function<bool()> all_ended = [&] { return followers.live() == 0; };
    co_await relay_until(relay, sink, deadline, all_ended);
    drain_builder_log_relay(relay, sink);
  }
  followers.abort();
  std::function<bool()> all_stopped = [&] { return followers.live() == 0; };
  while (followers.live() != 0) {
    co_await relay_until(relay, sink, Clock::now() + kRelaySlice, all_stopped);
  }
  drain_builder_log_relay(relay, sink);
}

}  // namespace

void drain_builder_log_relay(BuilderLogRelay& relay, const BuildProgressSink& sink) {
  while (auto event = relay.try_take()) emit_build_event(sink, std::move(*event));
  report_drops(relay, sink);
}

// --- Wait.

std::optional<std::string> next_builder_log_target(const json::Value& status,
                                                   BuilderLogTargets& followed) {
  if (string_member(status, "status") != "running") return std::nullopt;
  auto attempt = u64_member(status, "attempt_no");
  auto sandbox = string_member(status, "builder_sandbox_id");
  if (!attempt || !sandbox) return std::nullopt;
  if (!followed.emplace(*attempt, *sandbox).second) return std::nullopt;
  return sandbox;
}

rt::awaitable<BuildResult<json::Value>> wait_image_service_build(
    const HttpTransport& transport, const ImageServiceAccess& access,
    const json::Value& create_answer, const std::string& image_name, const BuildProgressSink& sink) {
  auto build_id = image_service_build_id(create_answer);
  if (!build_id) co_return std::unexpected(std::move(build_id.error()));
  // The id fills one segment: an answer cannot steer the poll elsewhere.
  const std::string status_path = "/builds/" + url::encode_path_segment(*build_id);
  const auto deadline = Clock::now() + std::chrono::seconds(kWaitLimitSecs);
  // Declared before the followers: they are aborted before the relay goes.
  BuilderLogRelay relay;
  FollowerSet followers;
  BuilderLogTargets followed;
  std::string last_key;

  for (;;) {
    drain_builder_log_relay(relay, sink);
    auto polled = co_await send_for_json(transport, transport.request("GET", status_path),
                                         "build status poll failed");
    if (!polled) co_return std::unexpected(std::move(polled.error()));
    const json::Value* answer = &polled->value;
    const std::string status = string_member(*answer, "status").value_or("unknown");
    const std::uint64_t attempt = u64_member(*answer, "attempt_no").value_or(0);
    const std::string key = status + "/" + std::to_string(attempt);
    if (key != last_key) {
      emit_build_event(sink, BuildEvent::status("Build " + *build_id + ": " + status +
                                                " (attempt " + std::to_string(attempt) + ")"));
      last_key = key;
    }

    if (status == "failed") {
      co_await finish_builder_log_followers(kFinishGrace, followers, relay, sink);
      co_return std::unexpected(E::message("build " + *build_id + " failed: " +
                                           string_member(*answer, "error").value_or(
                                               "no error recorded")));
    }
    if (status == "succeeded") {
      co_await finish_builder_log_followers(kFinishGrace, followers, relay, sink);
      auto image_id = string_member(*answer, "image_id");
      if (!image_id) {
        co_return std::unexpected(
            E::message("build " + *build_id + " succeeded but reports no image_id"));
      }
      auto image = co_await send_for_json(
          transport, transport.request("GET", "/images/" + url::encode_path_segment(*image_id)),
          "published image lookup failed");
      if (!image) co_return std::unexpected(std::move(image.error()));
      emit_build_event(sink, BuildEvent::status("Image '" + image_name + "' published (" +
                                                std::string(kCasImageScheme) + *image_id + ")"));
      co_return std::move(image->value);
    }
    if (auto sandbox = next_builder_log_target(*answer, followed)) {
      emit_build_event(sink, BuildEvent::status("Following Image Service builder logs for attempt " +
                                                std::to_string(attempt) + "..."));
      followers.spawn(follow_builder_logs_task(access, *sandbox, attempt, relay.writer()));
    }
    if (Clock::now() >= deadline) {
      co_await finish_builder_log_followers(Clock::duration::zero(), followers, relay, sink);
      co_return std::unexpected(E::message("build " + *build_id + " did not finish within " +
                                           std::to_string(kWaitLimitSecs) + "s"));
    }
    const auto next_poll = std::min(Clock::now() + kPollInterval, deadline);
    std::function<bool()> never;
    co_await relay_until(relay, sink, next_poll, never);
    report_drops(relay, sink);
  }
}

// --- Log following.

bool is_image_builder_command(std::string_view command) {
  // The last normal component of the path: empty and "." parts do not count.
  std::string_view last;
  std::size_t start = 0;
  while (start <= command.size()) {
    std::size_t slash = command.find('/', start);
    std::string_view part = command.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    start = slash == std::string_view::npos ? command.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    last = part;
  }
  return last == kImageBuilderProgram;
}

rt::awaitable<BuildResult<ProcessInfo>> find_builder_process(const SandboxProxyClient& proxy) {
  std::optional<ClientError> kept;
  for (int attempt = 0; attempt < kBuilderProcessListings; ++attempt) {
    if (attempt > 0) co_await rt::sleep(kBuilderPause);
    auto listed = co_await sandbox_proxy_list_processes(proxy);
    if (!listed) {
      kept = std::move(listed.error());
      continue;
    }
    const ProcessInfo* best = nullptr;
    for (const ProcessInfo& p : listed->value) {
      if (!is_image_builder_command(p.command)) continue;
      if (best == nullptr || p.pid < best->pid) best = &p;
    }
    if (best != nullptr) co_return *best;
  }
  std::string text = std::string(kImageBuilderProgram) + " process was not found";
  if (kept) text += " after process-list errors: " + kept->display();
  co_return std::unexpected(E::message(std::move(text)));
}

rt::awaitable<BuildResult<void>> follow_builder_process_logs(const ImageServiceAccess& access,
                                                             std::string builder_sandbox_id,
                                                             BuilderLogRelay::Writer relay) {
  auto transport = sandbox_api_client_for_api_url(access);
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  SandboxApiClient api{*transport, *transport, access.namespace_, is_localhost_url(access.api_url)};
  auto info = co_await sandbox_api_get_sandbox(api, builder_sandbox_id);
  if (!info) co_return std::unexpected(E::client(std::move(info.error())));
  auto proxy = resolve_sandbox_proxy_url(*transport, builder_sandbox_id, info->value.sandbox_url,
                                         info->value.routing_hint);
  if (!proxy) co_return std::unexpected(std::move(proxy.error()));
  auto process = co_await find_builder_process(*proxy);
  if (!process) co_return std::unexpected(std::move(process.error()));

  std::function<void(OutputEvent&&)> on_line = [&relay](OutputEvent&& event) {
    relay.offer(BuildEvent::build_log(event.stream ? std::move(*event.stream) : "stdout",
                                      std::move(event.line)));
  };
  std::function<void(BuildEvent)> on_status = [&relay](BuildEvent event) {
    relay.offer(std::move(event));
  };
  auto followed = co_await follow_process_output(*proxy, process->pid, on_line, on_status);
  if (!followed) co_return std::unexpected(std::move(followed.error()));
  co_return BuildResult<void>{};
}

rt::awaitable<void> follow_builder_logs_task(ImageServiceAccess access,
                                             std::string builder_sandbox_id, std::uint64_t attempt,
                                             BuilderLogRelay::Writer relay) {
  auto followed = co_await follow_builder_process_logs(access, builder_sandbox_id, relay);
  if (followed) co_return;
  co_await relay.send(BuildEvent::warning("Could not follow builder logs for attempt " +
                                          std::to_string(attempt) + " (" + builder_sandbox_id +
                                          "): " + followed.error().text()));
}

// --- Driver.

namespace {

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

struct PinnedParents {
  json::Value::Array parents;
  std::vector<std::string> references;
};

rt::awaitable<BuildResult<PinnedParents>> pin_registered_parents(const HttpTransport& transport,
                                                                 const DockerfilePlan& plan,
                                                                 const BuildProgressSink& sink) {
  std::vector<std::string> candidates;
  if (!plan.base_is_stage && !is_scratch(plan.base_image) &&
      plan.base_image.find('$') == std::string::npos && plan.base_image.find('@') == std::string::npos)
    candidates.push_back(plan.base_image);
  candidates.insert(candidates.end(), plan.referenced_images.begin(), plan.referenced_images.end());

  PinnedParents out;
  for (const std::string& a : candidates) {
    const std::string b = cas_image_repository(a);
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
    parent.insert("reference", json::Value(a));
    out.parents.push_back(json::Value(std::move(parent)));
    out.references.push_back(a);
  }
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

BuildResult<UploadCapability> check_upload_capability(const json::Value& capability,
                                                      std::uint64_t size) {
  if (auto cap = u64_member(capability, "max_bytes"); cap && size > *cap) {
    return std::unexpected(E::message("build context is " + std::to_string(size) +
                                      " bytes, above the Image Service cap of " +
                                      std::to_string(*cap)));
  }
  auto url = string_member(capability, "url");
  if (!url) return std::unexpected(E::message("context upload capability carries no url"));
  std::string method = string_member(capability, "method").value_or("PUT");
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
  HashedArchiveSource(fs::UniqueFd fd, const ContextArchive& archive)
      : fd_(std::move(fd)), size_(archive.size), expected_(archive.sha256_hex) {}

  rt::awaitable<std::expected<std::string, std::string>> next() override {
    if (sent_ == size_) co_return std::string();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - sent_, kPiece));
    std::string piece(want, '\0');
    const int fd = fd_.get();
    const auto at = static_cast<off_t>(sent_);
    const ssize_t n = co_await rt::run_blocking([&]() -> ssize_t {
      for (;;) {
        const ssize_t r = ::pread(fd, piece.data(), want, at);
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -errno : r;
      }
    });
    if (n < 0) co_return std::unexpected(IoError::from_errno(static_cast<int>(-n)).text);
    if (n == 0) co_return std::unexpected(changed());
    piece.resize(static_cast<std::size_t>(n));
    sha_.update(piece.data(), piece.size());
    sent_ += static_cast<std::uint64_t>(n);
    if (sent_ == size_) {
      const auto digest = sha_.finish();
      if (codec::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()),
                                             digest.size())) != expected_)
        co_return std::unexpected(changed());
    }
    co_return piece;
  }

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
  fs::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) co_return std::unexpected(E::os(errno));
  auto source = std::make_shared<HashedArchiveSource>(std::move(own), archive);
  http::Client client(new_http_client_builder());
  http::Request request(std::move(method), std::move(url));
  request.body = http::StreamBody{source, archive.size};
  auto sent = co_await client.send_streamed(std::move(request));
  if (!sent) {
    if (source->was_changed()) co_return std::unexpected(E::message(std::string(kArchiveChanged)));
    co_return std::unexpected(E::http_request(std::move(sent.error())));
  }
  Response response(std::move(*sent));
  if (!is_success(response.status())) {
    auto text = co_await answer_text(response);
    co_return std::unexpected(E::message("context upload failed (HTTP " +
                                         http_status_text(response.status()) + "): " + text));
  }
  co_return BuildResult<void>{};
}

namespace {

rt::awaitable<BuildResult<void>> seal_context(const HttpTransport& transport,
                                              const std::string& build_id,
                                              const std::string& digest) {
  json::Object body(json::ObjectOrder::Sorted);
  body.insert("digest", json::Value(digest));
  auto request = transport.request(
      "POST", "/builds/" + url::encode_path_segment(build_id) + "/context/seal");
  request.json_body(json::to_string(json::Value(std::move(body))));
  auto sent = co_await send_raw(transport, std::move(request));
  if (!sent) co_return std::unexpected(build_send_failure(std::move(sent.error())));
  if (!is_success(sent->status())) {
    auto text = co_await answer_text(*sent);
    co_return std::unexpected(E::message("context seal failed (HTTP " +
                                         http_status_text(sent->status()) + "): " + text));
  }
  co_return BuildResult<void>{};
}

}  // namespace

rt::awaitable<BuildResult<json::Value>> build_sandbox_image_cas(
    SandboxImageBuildOptions options, DockerfilePlan plan,
    std::vector<std::pair<std::string, std::string>> build_args,
    std::vector<InMemoryContextFile> context_files, BuildProgressSink progress,
    std::optional<std::string> dockerfile_path) {
  std::vector<std::string> ignored;
  if (options.builder_disk_mb) ignored.emplace_back("builder_disk_mb");
  if (options.docker_compat) ignored.emplace_back("docker_compat");
  if (!ignored.empty()) {
    std::string names;
    for (const auto& n : ignored) names += (names.empty() ? "" : ", ") + n;
    emit_build_event(progress, BuildEvent::warning("Image Service builds ignore: " + names + "."));
  }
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
  std::optional<std::string> injected;
  BuildContextWalk walk;
  const bool is_import = plan.import_image_reference.has_value();
  if (is_import) {
    body.insert("kind", json::Value("import"));
    body.insert("image_ref", json::Value(*plan.import_image_reference));
    body.insert("name", json::Value(plan.image_name));
  } else {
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
    for (auto& [name, value] : build_args) args.insert(name, json::Value(std::move(value)));
    body.insert("kind", json::Value("dockerfile"));
    body.insert("dockerfile_path", json::Value(std::move(placement.dockerfile_path)));
    body.insert("parents", json::Value(std::move(pinned->parents)));
    body.insert("build_args", json::Value(std::move(args)));
    body.insert("name", json::Value(plan.image_name));
  }
  json::Value request = build_image_service_request_body(
      json::Value(std::move(body)), options.is_public, disk_mb, std::move(*resources),
      *credentials ? std::optional<std::string_view>((*credentials)->view()) : std::nullopt);
  auto created = co_await create_image_service_build(*transport, request, progress);
  if (!created) co_return std::unexpected(std::move(created.error()));

  if (!is_import) {
    auto build_id = image_service_build_id(*created);
    if (!build_id) co_return std::unexpected(std::move(build_id.error()));
    const json::Value* capability = member(*created, "context_upload");
    if (capability == nullptr) {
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
    auto cap = check_upload_capability(*capability, written->size);
    if (!cap) co_return std::unexpected(std::move(cap.error()));
    emit_build_event(progress, BuildEvent::status("Uploading build context (" +
                                                  std::to_string(written->size) + " bytes)..."));
    if (auto up = co_await upload_image_service_context(cap->url, cap->method, archive->fd(),
                                                        *written);
        !up)
      co_return std::unexpected(std::move(up.error()));
    emit_build_event(progress, BuildEvent::status("Sealing build context..."));
    if (auto sealed = co_await seal_context(*transport, *build_id, written->sha256_hex); !sealed)
      co_return std::unexpected(std::move(sealed.error()));
    archive.reset();
  }
  co_return co_await wait_image_service_build(*transport, *access, *created, plan.image_name,
                                              progress);
}

}  // namespace cloud::sdk
