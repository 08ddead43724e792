// Conformance data from public test suites lies beside the checkout, not in it.
#pragma once

#include "test_paths.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace cloud::testing {

inline std::filesystem::path testdata_dir(std::string_view sub) {
  return std::filesystem::path(CLOUD_SDK_TESTDATA_DIR) / std::string(sub);
}

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace cloud::testing

// A plain clone has no conformance data: the test is skipped there, naming the
// folder it looked in; CI has the data, so there its absence is a failure.
#define REQUIRE_TESTDATA(dir)                                                             \
  do {                                                                                    \
    const std::filesystem::path required_dir_ = (dir);                                    \
    if (!std::filesystem::is_directory(required_dir_)) {                                  \
      if (::cloud::testing::running_in_ci()) {                                            \
        FAIL() << "conformance data missing: " << required_dir_.string();                 \
      }                                                                                   \
      GTEST_SKIP() << "conformance data not found in " << required_dir_.string();        \
    }                                                                                     \
  } while (0)
