// Resolved secret values reach the runner inside the assignment's text: no
// buffer that held one may go back to the allocator unwiped, neither one left
// behind while the text grew nor the text itself. The same holds for secrets
// read from JSON whose escapes make the reader build their decoded text. This
// program replaces the global allocator to look at every block as it is freed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <string_view>

#include "credentials/secret_resolution.h"
#include "images/registry_credentials.h"
#include "runtime/sdk_input_json.h"
#include "wire/secrets.h"

namespace {

constexpr std::string_view kMarker = "resolved-secret-value-";
// What a freed block must not hold; set while nothing is watched.
std::string_view g_needle = kMarker;
std::atomic<bool> g_watch{false};
std::atomic<int> g_unwiped{0};

// Each block keeps its size in front of it; 16 bytes keep malloc's alignment.
constexpr std::size_t kHeader = 16;

void* allocate(std::size_t n) {
  void* base = std::malloc(n + kHeader);
  if (base == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(base) = n;
  return static_cast<char*>(base) + kHeader;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - kHeader;
  const std::size_t n = *reinterpret_cast<std::size_t*>(base);
  if (g_watch.load(std::memory_order_relaxed) && memmem(p, n, g_needle.data(), g_needle.size()) != nullptr)
    g_unwiped.fetch_add(1, std::memory_order_relaxed);
  std::free(base);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace cloud::agent {
namespace {

TEST(SecretMemory, TheAssignmentTextLeavesNoUnwipedCopyOfAResolvedValue) {
  AgentAssignment a;
  a.attempt_id = "att";
  a.function = "fn";
  // Enough text before and between the values that the buffer grows while
  // the values are written.
  a.application_code_base64 = std::string(5000, 'A');
  for (int i = 0; i < 8; ++i)
    a.resolved_environment.push_back(
        {"VAR_" + std::to_string(i), text::SecretText(std::string(kMarker) + std::string(700 + i * 300, 'x') + "\"\n")});
  const SdkInput input = sdk_input::Assignment{a};
  const std::string first_value_text = std::string(kMarker) + std::string(700, 'x') + "\\\"\\n";

  g_unwiped = 0;
  g_watch = true;
  bool carried = false;
  {
    const auto text = sdk_input_json(input);
    const std::string_view view = text.view();
    carried = view.find(first_value_text) != std::string_view::npos && view.ends_with("}}");
  }
  g_watch = false;
  EXPECT_TRUE(carried);
  EXPECT_EQ(g_unwiped.load(), 0);
}

// Each road reads `json`, the secret written with escapes, and tells whether
// what it read is `want`.
struct Road {
  const char* name;
  bool (*read)(const std::string& json, const std::string& want, const std::filesystem::path& dir);
};

constexpr char kUuid[] = "11111111-2222-4333-8444-555555555555";

bool secret_service_value(const std::string& json, const std::string& want, const std::filesystem::path&) {
  const std::string answer = std::string(R"({"grant_id":")") + kUuid +
                             R"(","values":[{"secret_id":"s1","version_id":")" + kUuid +
                             R"(","purpose":"env","target":"API_KEY","value":)" + json + "}]}";
  auto read = json::read<ResolveResponse>(answer);
  return read && read->values.size() == 1 && read->values[0].value.view() == want;
}

bool grant_bearer_token(const std::string& json, const std::string& want, const std::filesystem::path&) {
  const std::string grant =
      std::string(R"({"grant_id":")") + kUuid + R"(","bearer_token":)" + json + R"(,"expires_at_ms":0})";
  auto read = json::read<AgentCredentialGrant>(grant);
  return read && read->bearer_token.view() == want;
}

// A value tree: the docker config is parsed whole before its entries are taken.
bool registry_identity_token(const std::string& json, const std::string& want, const std::filesystem::path& dir) {
  std::ofstream(dir / "config.json") << R"({"auths":{"r.example":{"identitytoken":)" << json << "}}}";
  const std::string dir_text = dir.string();
  const cloud::sdk::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "DOCKER_CONFIG") return dir_text;
    return std::nullopt;
  };
  auto credential = cloud::sdk::lookup_registry_credential(env, "r.example");
  return credential && credential->identity_token && credential->secret.view() == want;
}

TEST(SecretMemory, ASecretWrittenWithEscapesLeavesNoUnwipedCopyOfItsDecodedText) {
  struct Escape {
    std::string_view written, decoded;
  };
  // Quotes and backslashes too: the reader finds where the string ends
  // before it decodes it.
  const Escape escapes[] = {{"\\n", "\n"},   {"\\u00e4", "\xc3\xa4"}, {"\\/", "/"},
                            {"\\\"", "\""}, {"\\\\", "\\"},        {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"}};
  const Road roads[] = {{"a Secret Service value", &secret_service_value},
                        {"a grant's bearer token", &grant_bearer_token},
                        {"a registry identity token", &registry_identity_token}};
  char dir_template[] = "/tmp/secret-memory-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  for (const Road& road : roads) {
    for (const Escape& e : escapes) {
      // A text grown by appends would be copied twice, or several times.
      for (const std::size_t length : {80, 900}) {
        SCOPED_TRACE(std::string(road.name) + ", escape " + std::string(e.written) + ", " +
                     std::to_string(length) + " bytes");
        // The needle holds a decoded escape, so the JSON text never holds it.
        const std::string needle = "escaped-secret-" + std::string(e.decoded) + "x";
        std::string json = "\"escaped-secret-" + std::string(e.written);
        std::string want = "escaped-secret-" + std::string(e.decoded);
        while (want.size() < length) {
          json.append(30, 'x').append(e.written);
          want.append(30, 'x').append(e.decoded);
        }
        json += '"';
        g_needle = needle;
        g_unwiped = 0;
        g_watch = true;
        const bool read = road.read(json, want, dir);
        g_watch = false;
        g_needle = kMarker;
        EXPECT_TRUE(read);
        EXPECT_EQ(g_unwiped.load(), 0);
      }
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cloud::agent
