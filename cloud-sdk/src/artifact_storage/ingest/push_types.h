#pragma once
// The values a push is made of: its files and their sources, the chunks a
// file is cut into, and the record of a file once it is hashed.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cloud::sdk {

// One chunk of a file: raw SHA-256 of its bytes and its length.
struct ChunkRecord {
  std::array<std::uint8_t, 32> digest{};
  std::uint32_t length = 0;
  bool operator==(const ChunkRecord&) const = default;
};

struct PushSourceFile {
  std::string path;
};
struct PushSourceBytes {
  std::shared_ptr<const std::string> bytes;
};
// A blob the service already holds; nothing is read or sent.
struct PushSourceKnownOid {
  std::string oid;
};
// A file whose leading bytes are already known as these chunks.
struct PushSourceResume {
  std::string path;
  std::vector<ChunkRecord> known;
};
using PushSource = std::variant<PushSourceFile, PushSourceBytes, PushSourceKnownOid, PushSourceResume>;

struct PushFile {
  std::string path;
  PushSource source;
  std::optional<std::uint32_t> mode;
  bool delete_ = false;
};

struct HashedFile {
  std::string path;
  std::vector<ChunkRecord> chunks;
  std::string blob_id;
  PushSource source;
  std::optional<std::uint32_t> mode;
  bool delete_ = false;
  bool known_oid = false;
  bool chunked = false;

  std::uint64_t size() const {
    std::uint64_t n = 0;
    for (const auto& c : chunks) n += c.length;
    return n;
  }
};

}  // namespace cloud::sdk
