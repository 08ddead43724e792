// Cases for thread_check.cpp. This file is no test_*.cpp, so the
// thread-sanitizer tree never builds it: each case that starts a thread must
// fail (tests/cpp/CMakeLists.txt runs them and reads the outcome).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

const bool early = [] {
  if (std::getenv("THREAD_CHECK_PROBE_EARLY")) std::thread([] {}).join();
  return true;
}();

TEST(ThreadCheckProbe, StartsNoThread) { EXPECT_TRUE(early); }

TEST(ThreadCheckProbe, StartsAThreadThatEndsWithin) { std::thread([] {}).join(); }

class ThreadCheckProbeSetUp : public testing::Test {
 protected:
  static void SetUpTestSuite() { std::thread([] {}).join(); }
};

TEST_F(ThreadCheckProbeSetUp, StartsNoThreadItself) {}

}  // namespace
