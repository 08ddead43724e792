// Runs a fuzz target's function over saved inputs without libFuzzer, so that
// the normal build replays the corpus and every kept crash. Arguments are
// files or directories; a directory that does not exist is skipped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

namespace {
int run_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // A copy of exactly its size, so that a read past the end is caught.
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  std::size_t runs = 0;
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    if (fs::is_regular_file(arg)) {
      failures += run_file(arg);
      ++runs;
      continue;
    }
    if (!fs::is_directory(arg)) continue;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(arg)) {
      if (e.is_regular_file() && !e.path().filename().string().starts_with('.')) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      failures += run_file(f);
      ++runs;
    }
  }
  std::printf("%zu inputs replayed\n", runs);
  return failures == 0 ? 0 : 1;
}
