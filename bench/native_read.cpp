// Reads one native filesystem file the way read_filesystem_file does once it
// has its credential: the read plan from the storage service, the parts from
// the blob store, checked and assembled. Prints one JSON object with the
// wall time, the bytes returned and the process's peak RSS growth over the
// read (the high-water mark is reset just before it starts).
//
//   bench_native_read STORAGE_URL PROJECT FILESYSTEM PATH
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <variant>

#include "artifact_storage/filesystem/native_read.h"
#include "foundation/json/writer.h"
#include "foundation/runtime/runtime.h"

using namespace cloud;

namespace {

long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  const std::string want = std::string(field) + ":";
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(want)) return std::stol(line.substr(want.size()));
  return -1;
}

bool reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmHWM") <= status_kib("VmRSS") + 1024;
}

int fail(const std::string& why) {
  std::string out = "{\"error\":";
  json::append_quoted(out, why);
  std::printf("%s}\n", out.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s STORAGE_URL PROJECT FILESYSTEM PATH\n", argv[0]);
    return 2;
  }
  sdk::ArtifactStorageClient client;
  client.base_url = argv[1];
  sdk::GitCredential credential;
  credential.git_username = "bench";
  credential.token = "bench-token";
  rt::runtime();  // its threads and pools exist before the mark is reset

  if (!reset_peak()) return fail("the peak RSS cannot be reset here (/proc/self/clear_refs)");
  const long base = status_kib("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  auto r = rt::block_on(sdk::read_native_file(client, argv[2], argv[3], argv[4], credential,
                                              std::nullopt, std::nullopt));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = status_kib("VmHWM");
  if (!r) return fail("task: " + r.error().text);
  if (!*r) return fail(r->error().display());
  const auto* content = std::get_if<sdk::NativeReadContent>(&**r);
  if (!content) return fail("the direct road did not serve the read");
  std::printf("{\"seconds\":%.6f,\"bytes\":%zu,\"baseline_rss_kib\":%ld,\"peak_rss_kib\":%ld}\n",
              seconds, content->bytes.size(), base, peak);
  return 0;
}
