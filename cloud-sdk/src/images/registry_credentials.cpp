// Docker registry credentials from config.json and credential helpers.
#include "images/registry_credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/codec/base64.h"
#include "foundation/crypto/secure_wipe.h"
#include "foundation/fs/regular_file.h"
#include "foundation/json/json.h"
#include "foundation/text/secret_text.h"
#include "foundation/text/utf8.h"

extern char** environ;

namespace cloud::sdk {
namespace {

constexpr std::size_t kMaxConfigBytes = 16u << 20;      // a config.json is a few KiB
constexpr std::size_t kMaxHelperOutputBytes = 1u << 20;  // one small JSON object

using text::SecretText;
using text::wipe;

// A parsed document that may hold secrets: its texts are wiped with it. The
// parser's depth limit bounds the walk.
void wipe_texts(json::Value& v) {
  if (v.is_string()) {
    wipe(v.as_string());
  } else if (v.is_array()) {
    for (auto& item : v.as_array()) wipe_texts(item);
  } else if (v.is_object()) {
    for (auto& [key, item] : v.as_object().entries()) wipe_texts(item);
  }
}

struct WipedValue {
  json::Value value;
  ~WipedValue() { wipe_texts(value); }
};

struct AuthEntry {
  std::optional<std::string> auth;  // decoded "user:secret"
  std::optional<std::string> identity_token;
  ~AuthEntry() {
    if (auth) wipe(*auth);
    if (identity_token) wipe(*identity_token);
  }
};

struct DockerConfig {
  std::vector<std::pair<std::string, AuthEntry>> auths;
  std::optional<std::string> creds_store;
  std::vector<std::pair<std::string, std::string>> cred_helpers;
};

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A FIFO or device under the name is no configuration: it fails at once
// rather than holding a blocking open.
std::optional<SecretText> read_file(const std::string& path) {
  auto opened = fs::open_regular_file(path);
  if (!opened) return std::nullopt;
  SecretText out;
  char buf[8192];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(opened->fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    out.append(std::string_view(buf, static_cast<std::size_t>(n)));
    if (out.size() > kMaxConfigBytes) break;
  }
  crypto::secure_wipe(buf, sizeof buf);
  if (out.size() > kMaxConfigBytes || failed) return std::nullopt;
  return out;
}

bool has_repeated_key(const json::Object& o) {
  std::set<std::string_view> seen;
  for (const auto& [k, v] : o)
    if (!seen.insert(k).second) return true;
  return false;
}

const json::Value* member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// None when the text is not a config of the expected shape.
std::optional<DockerConfig> parse_docker_config(std::string_view text) {
  auto read = json::parse(text);
  if (!read) return std::nullopt;
  WipedValue parsed{std::move(*read)};
  if (!parsed.value.is_object()) return std::nullopt;
  const auto& root = parsed.value.as_object();
  if (has_repeated_key(root)) return std::nullopt;
  DockerConfig config;
  if (const auto* auths = member(root, "auths")) {
    if (!auths->is_object() || has_repeated_key(auths->as_object())) return std::nullopt;
    for (const auto& [registry, entry] : auths->as_object()) {
      if (!entry.is_object() || has_repeated_key(entry.as_object())) return std::nullopt;
      AuthEntry out;
      for (std::string_view key : {"auth", "identitytoken", "email"}) {
        const auto* v = member(entry.as_object(), key);
        if (v != nullptr && !v->is_string()) return std::nullopt;
      }
      if (const auto* a = member(entry.as_object(), "auth")) {
        auto decoded = codec::base64_decode(a->as_string());
        if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
        out.auth = std::move(*decoded);
      }
      if (const auto* t = member(entry.as_object(), "identitytoken"))
        out.identity_token = t->as_string();
      config.auths.emplace_back(registry, std::move(out));
    }
  }
  if (const auto* store = member(root, "credsStore")) {
    if (!store->is_string()) return std::nullopt;
    config.creds_store = store->as_string();
  }
  if (const auto* helpers = member(root, "credHelpers")) {
    if (!helpers->is_object() || has_repeated_key(helpers->as_object())) return std::nullopt;
    for (const auto& [registry, name] : helpers->as_object()) {
      if (!name.is_string()) return std::nullopt;
      config.cred_helpers.emplace_back(registry, name.as_string());
    }
  }
  return config;
}

std::optional<std::string> home_dir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return std::string(found->pw_dir);
  return std::nullopt;
}

// The host an auths key or registry name stands for; Docker Hub's names
// count as its index host.
std::string registry_host(std::string_view name) {
  if (name.starts_with("http://")) name.remove_prefix(7);
  else if (name.starts_with("https://")) name.remove_prefix(8);
  name = name.substr(0, name.find('/'));
  if (name == "docker.io" || name == "registry-1.docker.io") return "index.docker.io";
  return std::string(name);
}

std::optional<RegistryCredential> credential_of(const AuthEntry& entry) {
  if (entry.identity_token) return RegistryCredential{"", SecretText(*entry.identity_token), true};
  if (!entry.auth) return std::nullopt;
  const auto colon = entry.auth->find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view pair = *entry.auth;
  return RegistryCredential{std::string(pair.substr(0, colon)), SecretText(pair.substr(colon + 1)), false};
}

// Waits for the helper's exit until `deadline`; false when it is still
// running then. A helper that closed its output may go on running: its exit
// is held to the same limit as its answer.
bool reaped_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

void reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Ends a helper past its limit: the helper itself, which may have left its
// group for another (never the caller's: that group is not signalled), and
// whatever is still in its group. A killed process exits at once unless the
// kernel holds it in an uninterruptible wait; such a one is reaped off this
// thread, so that nothing waits past the limit.
void end_helper(pid_t pid) {
  kill(pid, SIGKILL);
  kill(-pid, SIGKILL);
  if (reaped_by(pid, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) return;
  try {
    std::thread(reap, pid).detach();
  } catch (const std::system_error&) {
    // No thread to be had: it stays a zombie rather than hold the build.
  }
}

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::string> find_docker_config(const EnvLookup& env) {
  if (auto dir = env("DOCKER_CONFIG"); dir && text::is_valid_utf8(*dir)) {
    std::string path = *dir + "/config.json";
    if (file_exists(path)) return path;
  }
  if (auto home = home_dir(env)) {
    std::string path = *home + "/.docker/config.json";
    if (file_exists(path)) return path;
  }
  return std::nullopt;
}

std::optional<RegistryCredential> run_credential_helper(std::string_view helper, std::string_view registry,
                                                        std::chrono::milliseconds limit) {
  if (helper.empty() || helper.find('/') != std::string_view::npos ||
      helper.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string program = "docker-credential-" + std::string(helper);
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string get = "get";
  char* argv[] = {program.data(), get.data(), nullptr};
  // Its own process group, so that a helper past its limit goes with
  // whatever it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (spawned != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return std::nullopt;
  }
  {
    // A helper that never reads its input must not end the process with
    // SIGPIPE: the signal is blocked on this thread while writing and a
    // pending one is taken back before unblocking.
    std::string_view rest = registry;
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    bool broken = false;
    while (!rest.empty()) {
      const ssize_t n = write(in_pipe[1], rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken = n < 0 && errno == EPIPE;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (broken) {
      const timespec none{0, 0};
      sigtimedwait(&pipe_only, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(in_pipe[1]);
  }
  SecretText output;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  bool flooded = false;  // more output than any answer: a runaway helper
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out_pipe[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(std::string_view(buf, static_cast<std::size_t>(n)));
    crypto::secure_wipe(buf, sizeof buf);
    if (output.size() > kMaxHelperOutputBytes) {
      flooded = true;
      break;
    }
  }
  close(out_pipe[0]);
  // The whole run, its exit included, stays within the limit. Past it, or
  // flooding, the helper answers nothing and its registry is left out.
  if (flooded || timed_out || !reaped_by(pid, deadline)) {
    end_helper(pid);
    return std::nullopt;
  }
  auto read = json::parse(output.view());
  if (!read) return std::nullopt;
  WipedValue parsed{std::move(*read)};
  if (!parsed.value.is_object()) return std::nullopt;
  const auto* user = parsed.value.find("Username");
  const auto* secret = parsed.value.find("Secret");
  if (user == nullptr || secret == nullptr || !user->is_string() || !secret->is_string())
    return std::nullopt;
  RegistryCredential out;
  if (user->as_string() == "<token>") {
    out.identity_token = true;
  } else {
    out.username = user->as_string();
  }
  out.secret.assign(secret->as_string());
  return out;
}

std::optional<RegistryCredential> lookup_registry_credential(const EnvLookup& env, std::string_view registry,
                                                             std::chrono::milliseconds helper_limit) {
  std::string path;
  if (auto dir = env("DOCKER_CONFIG")) {
    path = *dir + "/config.json";
  } else if (auto home = env("HOME")) {
    path = *home + "/.docker/config.json";
  } else {
    return std::nullopt;
  }
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto config = parse_docker_config(text->view());
  if (!config) return std::nullopt;
  for (const auto& [name, helper] : config->cred_helpers)
    if (name == registry) return run_credential_helper(helper, registry, helper_limit);
  const AuthEntry* entry = nullptr;
  for (const auto& [key, e] : config->auths)
    if (key == registry) {
      entry = &e;
      break;
    }
  if (entry == nullptr) {
    const std::string host = registry_host(registry);
    for (const auto& [key, e] : config->auths)
      if (registry_host(key) == host) {
        entry = &e;
        break;
      }
  }
  // An entry without a credential of its own leaves the registry to the store.
  if (entry != nullptr && (entry->identity_token || entry->auth)) return credential_of(*entry);
  if (config->creds_store) return run_credential_helper(*config->creds_store, registry, helper_limit);
  return std::nullopt;
}

BuildResult<std::optional<SecretText>> collect_registry_credentials(
    const EnvLookup& env, std::chrono::milliseconds helper_limit) {
  auto path = find_docker_config(env);
  if (!path) return std::optional<SecretText>();
  auto failed = [&] {
    return SandboxImageBuildError::message(
        "Failed to load Docker config: Failed to parse Docker configuration file '" +
        text::to_utf8_lossy(*path) + "'");
  };
  auto text = read_file(*path);
  if (!text) return std::unexpected(failed());
  auto config = parse_docker_config(text->view());
  if (!config) return std::unexpected(failed());
  std::vector<std::string> registries;
  for (const auto& [name, entry] : config->auths) registries.push_back(name);
  for (const auto& [name, helper] : config->cred_helpers) registries.push_back(name);
  std::map<std::string, RegistryCredential> found;
  for (const auto& registry : registries) {
    if (auto credential = lookup_registry_credential(env, registry, helper_limit))
      found.insert_or_assign(registry, std::move(*credential));
  }
  if (found.empty()) return std::optional<SecretText>();
  // {"auths": {registry: {"auth": base64("user:secret")} or {"identitytoken": ...}}}, keys
  // sorted (the map's order), written into one buffer sized for the worst case of
  // escaping so that no grown copy of a secret is left behind.
  std::size_t bound = 16;
  for (const auto& [registry, credential] : found)
    bound += 6 * registry.size() + 4 * (credential.username.size() + credential.secret.size()) +
             6 * credential.secret.size() + 32;
  std::string out;
  out.reserve(bound);
  {
    json::Writer w(out);
    w.begin_object();
    w.key("auths");
    w.begin_object();
    for (const auto& [registry, credential] : found) {
      w.key(registry);
      w.begin_object();
      if (credential.identity_token) {
        w.key("identitytoken");
        w.string(credential.secret.view());
      } else {
        SecretText pair;
        pair.append(credential.username);
        pair.append(":");
        pair.append(credential.secret.view());
        std::string encoded;
        encoded.reserve((pair.size() + 2) / 3 * 4);
        codec::base64_encode_append(encoded, pair.view());
        w.key("auth");
        w.string(encoded);
        wipe(encoded);
      }
      w.end_object();
    }
    w.end_object();
    w.end_object();
  }
  return std::optional<SecretText>(SecretText::adopt(std::move(out)));
}

std::string* CredentialsInDocument::held() const {
  if (!doc_.is_object()) return nullptr;
  json::Value* v = doc_.as_object().find(member_);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

CredentialsInDocument::~CredentialsInDocument() {
  if (std::string* s = held()) wipe(*s);
}

std::string CredentialsInDocument::text(bool pretty) const {
  std::string* secret = held();
  if (secret == nullptr) return pretty ? json::to_string_pretty(doc_) : json::to_string(doc_);
  // The rest of the document is measured with the member emptied (a swap
  // moves no bytes out of the two strings), then the member as written.
  std::string kept;
  kept.swap(*secret);
  std::string rest = pretty ? json::to_string_pretty(doc_) : json::to_string(doc_);
  kept.swap(*secret);
  std::string quoted;
  quoted.reserve(6 * secret->size() + 2);
  json::append_quoted(quoted, *secret);
  std::string out;
  out.reserve(rest.size() + quoted.size() - 2);
  wipe(quoted);
  json::Writer w(out, pretty);
  w.value(doc_);
  return out;
}

rt::awaitable<BuildResult<std::optional<SecretText>>> load_registry_credentials() {
  // Files and helper processes block: they run on the blocking pool.
  co_return co_await rt::run_blocking([] { return collect_registry_credentials(process_env()); });
}

}  // namespace cloud::sdk
