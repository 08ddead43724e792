// A test against the fake platform's storage world, with a temporary
// directory of its own per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "fake_platform.h"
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

}  // namespace cloud::testing
