// A test against the fake platform's storage world, with a temporary
// directory of its own per test, and a file rewritten in place at a chosen
// point of the read that hashes it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "artifact_storage/artifact_storage_client.h"
#include "core/http_transport.h"
#include "fake_platform.h"
#include "foundation/fs/regular_file.h"
#include "foundation/json/reader.h"
#include "foundation/json/value.h"

namespace cloud::testing {

class StorageWorldTest : public ::testing::Test {
 protected:
  explicit StorageWorldTest(std::string dir_prefix) : dir_prefix_(std::move(dir_prefix)) {}

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           (dir_prefix_ + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    storage(R"({"enabled":true})");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void storage(std::string_view config) {
    auto a = fake_.control("POST", "storage", config);
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // A client whose git credential the fake mints, as CloudApiClient's is.
  sdk::ArtifactStorageClient minting_client() {
    fake_.script(R"({"method":"POST","path":"/artifact-storage/v1/token","responses":[{"json":)"
                 R"({"token":"tok","tokenType":"bearer","expiresAt":"2999-01-01T00:00:00Z",)"
                 R"("gitUsername":"q","repoPattern":"*","scopes":["read","write"]}}]})");
    auto t = sdk::build_http_transport(sdk::HttpTransportConfig(fake_.base_url()).with_api_key("key"));
    EXPECT_TRUE(t);
    return sdk::make_artifact_storage_client(*t, fake_.base_url());
  }
  json::Value state() {
    auto a = fake_.control("GET", "storage", "");
    auto v = json::read<json::Value>(a.body);
    EXPECT_TRUE(v) << a.body;
    return v ? *v : json::Value();
  }

  FakePlatform fake_;
  std::filesystem::path dir_;

 private:
  std::string dir_prefix_;
};

// While it lives: once the hashing read of `path` reaches `at` bytes, the
// file is rewritten in place with `content` (same size), its second half
// first, as by a program still writing it. Its mtime is first set back an
// hour, so the rewrite moves it even within one tick of the file clock.
class RewriteWhileHashed {
 public:
  RewriteWhileHashed(std::string path, std::string content, std::uint64_t at)
      : path_(std::move(path)), content_(std::move(content)), at_(at) {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0) << path_;
    const struct timespec back[2] = {{st.st_atim.tv_sec - 3600, 0}, {st.st_mtim.tv_sec - 3600, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path_.c_str(), back, 0), 0) << path_;
    ino_ = st.st_ino;
    active_ = this;
    fs::set_hashing_read_hook(&hook);
  }
  ~RewriteWhileHashed() {
    fs::set_hashing_read_hook(nullptr);
    active_ = nullptr;
  }
  RewriteWhileHashed(const RewriteWhileHashed&) = delete;
  RewriteWhileHashed& operator=(const RewriteWhileHashed&) = delete;

  // "" before the rewrite, "rewritten" after it, else what failed.
  const std::string& outcome() const { return outcome_; }

 private:
  static void hook(const struct stat& at_open, std::uint64_t reached) {
    RewriteWhileHashed* w = active_;
    if (w == nullptr || !w->outcome_.empty() || at_open.st_ino != w->ino_ || reached < w->at_) return;
    const int fd = ::open(w->path_.c_str(), O_WRONLY | O_CLOEXEC);
    const std::size_t half = w->content_.size() / 2, rest = w->content_.size() - half;
    const bool ok = fd >= 0 &&
                    ::pwrite(fd, w->content_.data() + half, rest, static_cast<off_t>(half)) ==
                        static_cast<ssize_t>(rest) &&
                    ::pwrite(fd, w->content_.data(), half, 0) == static_cast<ssize_t>(half);
    w->outcome_ = ok ? "rewritten" : std::string("rewrite failed: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }

  static inline RewriteWhileHashed* active_ = nullptr;
  std::string path_, content_, outcome_;
  std::uint64_t at_;
  ino_t ino_ = 0;
};

}  // namespace cloud::testing
