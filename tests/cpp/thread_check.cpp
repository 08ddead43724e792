// Fails each case that starts a thread while its file is not one the
// thread-sanitizer tree builds (tests/cpp/CMakeLists.txt derives that list
// from what the files call). ctest runs every case of this tree in a process
// of its own, so a process that is no longer single-threaded when the case
// ends had a thread started by the case or its suite's set-up; glibc never
// sets the flag back, so a thread that started and ended within the case
// counts too.
#include <gtest/gtest.h>
#include <sys/single_threaded.h>

#include <string>
#include <string_view>

namespace {

bool threaded_test(std::string_view file) {
  file = file.substr(file.find_last_of('/') + 1);
  if (!file.ends_with(".cpp")) return false;
  file.remove_suffix(4);
  const std::string list = " " CLOUD_SDK_THREADED_TESTS " ";
  return list.find(" " + std::string(file) + " ") != std::string::npos;
}

class ThreadCheck : public testing::EmptyTestEventListener {
  void OnTestSuiteStart(const testing::TestSuite& suite) override {
    // Run by hand, a program's later cases may follow a case that started
    // threads; those are not judged. A thread before the first suite leaves
    // no case that could be.
    judged_ = __libc_single_threaded;
    if (!judged_ && first_suite_)
      ADD_FAILURE() << "a thread started before the first case (of " << suite.name()
                    << "), so no case can be checked for starting one";
    first_suite_ = false;
  }

  void OnTestEnd(const testing::TestInfo& info) override {
    if (judged_ && !__libc_single_threaded && !threaded_test(info.file()))
      ADD_FAILURE_AT(info.file(), info.line())
          << info.test_suite_name() << "." << info.name()
          << " started a thread, but its file is no program of the thread-sanitizer tree: add "
             "the call that starts it to thread_starters in tests/cpp/CMakeLists.txt";
    judged_ = __libc_single_threaded;
  }

  bool first_suite_ = true;
  bool judged_ = false;
};

const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ThreadCheck);
  return true;
}();

}  // namespace
