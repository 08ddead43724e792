// Where this checkout, the interpreter and the conformance data are. They are
// written into one generated source rather than onto every compile line, so
// that no other test file's command carries an absolute path and the compiler
// cache serves a clone of the same commit in another folder.
#pragma once

namespace cloud::testing {
extern const char kSourceDir[];
extern const char kTestdataDir[];
extern const char kPython[];
}  // namespace cloud::testing

#define CLOUD_SDK_SOURCE_DIR (::cloud::testing::kSourceDir)
#define CLOUD_SDK_TESTDATA_DIR (::cloud::testing::kTestdataDir)
#define CLOUD_SDK_PYTHON (::cloud::testing::kPython)
