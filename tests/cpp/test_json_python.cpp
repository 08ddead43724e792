// The JSON reader's accept/reject verdict against Python's json module on
// the fuzz corpus and the conformance suite. Python is made as strict as the
// reader where the two knowingly differ: no NaN or Infinity, no number that
// overflows a double, no lone surrogate escape, depth below 128.
#include "test_paths.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "foundation/json/json.h"
#include "python_check.h"
#include "testdata.h"

namespace fs = std::filesystem;
namespace json = cloud::json;

namespace {

// Run with the directory as its one argument, it prints a line for each file: the verdict, a tab,
// the name. Bad UTF-8 and bad JSON both raise a ValueError, so one except clause turns them into
// "reject". parse_int goes through finite first, so an integer too long for a double is refused
// like 1e400. Depth counts containers: a bare 1 gives 0, [1] gives 1, [[]] gives 2, and 127 is the
// last value accepted.
constexpr std::string_view kPythonVerdicts = R"PY(
import json, math, os, sys

def refuse(_):
    raise ValueError("refused")

def finite(text):
    value = float(text)
    if math.isinf(value):
        raise ValueError("out of range")
    return value

def depth_and_surrogates(value, depth=1):
    if isinstance(value, str):
        if any(0xD800 <= ord(c) <= 0xDFFF for c in value):
            raise ValueError("lone surrogate")
        return depth - 1
    if isinstance(value, dict):
        for k in value:
            depth_and_surrogates(k, depth)
        items = value.values()
    elif isinstance(value, list):
        items = value
    else:
        return depth - 1
    return max([depth] + [depth_and_surrogates(v, depth + 1) for v in items])

for name in sorted(os.listdir(sys.argv[1])):
    with open(os.path.join(sys.argv[1], name), "rb") as f:
        raw = f.read()
    try:
        value = json.loads(raw.decode("utf-8"), parse_constant=refuse, parse_float=finite,
                           parse_int=lambda t: (finite(t), int(t))[1])
        ok = depth_and_surrogates(value) < 128
    except (ValueError, RecursionError):
        ok = False
    print(("accept" if ok else "reject") + "\t" + name)
)PY";

// The verdicts are collected first and then looked up by file name, because directory_iterator
// visits files in no specified order.
void compare_with_python(const fs::path& dir) {
  std::map<std::string, bool> python;
  std::istringstream lines(cloud::test_support::run_python(kPythonVerdicts, {dir.string()}));
  for (std::string line; std::getline(lines, line);) {
    // The first tab ends the verdict, so a tab inside a file name would stay part of the name.
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    python[line.substr(tab + 1)] = line.substr(0, tab) == "accept";
  }
  std::size_t compared = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Binary mode keeps line endings untouched, so the reader sees the same bytes that Python
    // opened with "rb".
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const auto ours = json::validate(text);
    const auto it = python.find(name);
    ASSERT_NE(it, python.end()) << "Python gave no verdict on " << name;
    EXPECT_EQ(ours.has_value(), it->second)
        << name << ": Python " << (it->second ? "accepts" : "refuses") << ", the reader "
        << (ours ? std::string("accepts") : "refuses (" + ours.error().text() + ")");
    ++compared;
  }
  // The lookup above catches a file without a verdict; this count catches a verdict whose file the
  // loop never visited.
  EXPECT_EQ(compared, python.size());
}

TEST(JsonAgainstPython, FuzzCorpus) {
  compare_with_python(fs::path(CLOUD_SDK_SOURCE_DIR) / "tests/fuzz/corpus/json");
}

TEST(JsonAgainstPython, ConformanceSuite) {
  const fs::path dir = cloud::testing::testdata_dir("json-test-suite/test_parsing");
  REQUIRE_TESTDATA(dir);
  compare_with_python(dir);
}

}  // namespace
