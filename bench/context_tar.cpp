// Writes the Image Service context archive of a directory the way a build
// does (walk with ".dockerignore", uncompressed tar, read back for size and
// SHA-256) and prints one JSON object with the totals and the wall time.
//
//   bench_context_tar DIR OUT
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "foundation/json/writer.h"
#include "images/image_service/image_service_context.h"

using namespace cloud;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR OUT\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto walk = sdk::walk_image_service_context(argv[1]);
  if (!walk) {
    std::fprintf(stderr, "%s\n", walk.error().text().c_str());
    return 1;
  }
  int fd = ::open(argv[2], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(argv[2]);
    return 1;
  }
  auto archive = sdk::write_image_service_context_tar(*walk, std::nullopt, {}, fd);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  if (!archive) {
    std::fprintf(stderr, "%s\n", archive.error().text().c_str());
    return 1;
  }
  json::Object out;
  out.insert("files", json::Value(walk->entries.size()));
  out.insert("bytes", json::Value(archive->size));
  out.insert("sha256", json::Value(archive->sha256_hex));
  out.insert("seconds", json::Value(seconds));
  std::printf("%s\n", json::to_string(json::Value(std::move(out))).c_str());
  return 0;
}
