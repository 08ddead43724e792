#pragma once
// A tar stream in the GNU format: "ustar  " magic, octal numeric fields with
// a closing NUL (GNU base-256 where a value does not fit), names longer than
// 100 bytes carried by a "././@LongLink" entry, data padded to 512 bytes and
// the stream closed by two zero blocks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/archive/byte_sink.h"

namespace cloud::archive {

// One stretch of data of a file with holes: `length` bytes at `offset`.
struct SparseSegment {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const SparseSegment&) const = default;
};

struct TarHeader {
  std::string name;
  std::uint32_t mode = 0;  // written as given, file-type bits included
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds; before 1970 in base-256
  char type = '0';
  // Type 'S' (GNU sparse) only: the data stretches in file order and the
  // file's full size; `size` is then the sum of the stretches' lengths, and
  // the data that follows is the stretches one after another.
  std::vector<SparseSegment> sparse;
  std::uint64_t real_size = 0;
};

inline constexpr std::size_t kTarBlock = 512;

class TarWriter {
 public:
  explicit TarWriter(ByteSink& out) : out_(out) {}

  // Starts an entry: the long-name entry when needed, then the header. The
  // name is stored as its bytes are; an absolute name or one with a ".."
  // component is refused. Exactly header.size data bytes must follow before
  // the next entry.
  Status begin_entry(const TarHeader& header);
  Status write_data(std::string_view bytes);
  // Pads the entry's data; fails when fewer or more bytes than its size came.
  Status end_entry();
  // A whole entry whose data is at hand.
  Status append(const TarHeader& header, std::string_view data);
  // The two zero blocks.
  Status finish();

  // The 512-byte header block of `header` with `name` in its name field
  // (at most 100 bytes).
  static std::string header_block(const TarHeader& header, std::string_view name);

 private:
  ByteSink& out_;
  std::uint64_t remaining_ = 0;
  std::uint64_t written_ = 0;
  bool open_ = false;
};

// The error category of misuse (data beyond or short of an entry's size, a
// name that leads out).
const std::error_category& tar_category() noexcept;
enum class TarErrc { DataBeyondSize = 1, DataShortOfSize, EntryOpen, NameLeadsOut };

}  // namespace cloud::archive
