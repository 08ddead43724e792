#pragma once
// The registry credentials the local Docker client knows, collected for a
// build's builder: every registry named in config.json ("auths" and
// "credHelpers"), resolved the Docker way (credential helpers, stored auths,
// the credential store), as one {"auths": {...}} document.
//
// Credentials never enter a message: a registry whose lookup fails is left
// out silently, and a config that cannot be loaded is named by its path only.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json/value.h"
#include "foundation/runtime/runtime.h"
#include "foundation/text/secret_text.h"
#include "images/build_error.h"

namespace cloud::sdk {

// Longest a credential helper may take before it is killed.
inline constexpr std::chrono::seconds kCredentialHelperTimeLimit{30};

struct RegistryCredential {
  std::string username;
  text::SecretText secret;  // the identity token when `identity_token`
  bool identity_token = false;
};

// Environment lookups, so that tests can give their own.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_env();

// config.json: DOCKER_CONFIG's when it exists there, else the one under
// $HOME/.docker (the user database's home when HOME is unset or empty).
std::optional<std::string> find_docker_config(const EnvLookup& env);

// One registry's credential: the helper that "credHelpers" names for it,
// else its "auths" entry (Docker Hub's host names count as one), else the
// "credsStore" helper. None on any failure.
std::optional<RegistryCredential> lookup_registry_credential(
    const EnvLookup& env, std::string_view registry,
    std::chrono::milliseconds helper_limit = kCredentialHelperTimeLimit);

// Runs "docker-credential-{helper} get" with `registry` on its stdin. None
// for a helper name holding "/" or NUL or empty, a helper that cannot start,
// floods its output, prints no {"Username", "Secret"} object, or has not
// exited within `limit`, answer or not; one past its limit is killed, itself
// and its process group, and reaped.
std::optional<RegistryCredential> run_credential_helper(
    std::string_view helper, std::string_view registry,
    std::chrono::milliseconds limit = kCredentialHelperTimeLimit);

// The document, or none when nothing is to be forwarded.
BuildResult<std::optional<text::SecretText>> collect_registry_credentials(
    const EnvLookup& env, std::chrono::milliseconds helper_limit = kCredentialHelperTimeLimit);
rt::awaitable<BuildResult<std::optional<text::SecretText>>> load_registry_credentials();

// A request document whose top-level string `member` carries the credentials:
// its text is written into a buffer sized once, so no grown copy is left
// behind, and the member is wiped when the guard goes.
class CredentialsInDocument {
 public:
  CredentialsInDocument(json::Value& doc, std::string_view member) : doc_(doc), member_(member) {}
  CredentialsInDocument(const CredentialsInDocument&) = delete;
  CredentialsInDocument& operator=(const CredentialsInDocument&) = delete;
  ~CredentialsInDocument();

  std::string text(bool pretty) const;

 private:
  std::string* held() const;
  json::Value& doc_;
  std::string_view member_;
};

}  // namespace cloud::sdk
