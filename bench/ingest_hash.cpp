// Hashes and chunks a list of files the way a push does before it talks to
// the service: one hashing job per file on the runtime's blocking pool, at
// most min(processors, 8) at once, small files digested whole. Prints one
// JSON object with the totals, the wall time and each file's blob id.
//
//   bench_ingest_hash LIST MIN AVG MAX SMALL    (LIST: one path per line)
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "artifact_storage/ingest/push_source.h"
#include "foundation/json/writer.h"
#include "foundation/runtime/runtime.h"

using namespace cloud;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s LIST MIN AVG MAX SMALL\n", argv[0]);
    return 2;
  }
  std::vector<std::string> paths;
  std::ifstream list(argv[1]);
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) paths.push_back(line);
  }
  const std::uint64_t min = std::stoull(argv[2]), avg = std::stoull(argv[3]),
                      max = std::stoull(argv[4]), small = std::stoull(argv[5]);

  std::vector<sdk::Result<sdk::HashedFile>> results(paths.size(), std::unexpected(
      sdk::ClientError::client("not hashed")));
  const unsigned cpus = std::thread::hardware_concurrency();
  const std::size_t in_flight = std::min<std::size_t>(cpus == 0 ? 4 : cpus, 8);
  std::atomic<std::size_t> next{0};
  std::latch done(static_cast<std::ptrdiff_t>(in_flight));
  auto& pool = rt::runtime().blocking_pool();

  const auto start = std::chrono::steady_clock::now();
  for (std::size_t w = 0; w < in_flight; ++w) {
    boost::asio::post(pool, [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) {
        struct stat st {};
        const bool whole = ::stat(paths[i].c_str(), &st) == 0 &&
                           static_cast<std::uint64_t>(st.st_size) < small;
        sdk::HashJob job;
        job.path = paths[i];
        job.source = sdk::PushSourceFile{paths[i]};
        job.min_size = min;
        job.avg_size = avg;
        job.max_size = max;
        job.whole_file = whole;
        results[i] = sdk::hash_and_chunk_source(std::move(job));
      }
      done.count_down();
    });
  }
  done.wait();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::uint64_t bytes = 0, chunks = 0;
  std::string ids = "{";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!results[i]) {
      std::fprintf(stderr, "%s: %s\n", paths[i].c_str(), results[i].error().display().c_str());
      return 1;
    }
    for (const auto& c : results[i]->chunks) bytes += c.length;
    chunks += results[i]->chunks.size();
    if (i) ids += ",";
    json::append_quoted(ids, paths[i]);
    ids += ":";
    json::append_quoted(ids, results[i]->blob_id);
  }
  ids += "}";
  std::printf("{\"files\":%zu,\"bytes\":%llu,\"chunks\":%llu,\"seconds\":%.6f,\"jobs\":%zu,"
              "\"blob_ids\":%s}\n",
              paths.size(), static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(chunks), seconds, in_flight, ids.c_str());
  return 0;
}
