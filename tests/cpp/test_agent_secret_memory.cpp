// Resolved secret values reach the runner inside the assignment's text: no
// buffer that held one may go back to the allocator unwiped, neither one left
// behind while the text grew nor the text itself. This program replaces the
// global allocator to look at every block as it is freed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "runtime/sdk_input_json.h"

namespace {

constexpr std::string_view kMarker = "resolved-secret-value-";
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
  if (g_watch.load(std::memory_order_relaxed) && memmem(p, n, kMarker.data(), kMarker.size()) != nullptr)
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

}  // namespace
}  // namespace cloud::agent
