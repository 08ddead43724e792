#pragma once
// Runs a short Python script (the build's interpreter) with arguments and
// gives its standard output: the tests that check against Python's own
// modules share it.
#include "test_paths.h"
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace cloud::test_support {

// Each argument is passed quoted; none may hold a single quote.
inline std::string run_python(std::string_view script, std::initializer_list<std::string> args = {}) {
  // One file per process and call: ctest runs tests in parallel.
  static int calls = 0;
  const std::string path = ::testing::TempDir() + "check_" + std::to_string(getpid()) + "_" +
                           std::to_string(++calls) + ".py";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fwrite(script.data(), 1, script.size(), f);
    std::fclose(f);
  }
  std::string cmd = std::string("'") + CLOUD_SDK_PYTHON + "' '" + path + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::remove(path.c_str());
  return out;
}

}  // namespace cloud::test_support
