// The tar writer, read back by a small reader of the GNU format: names (long
// ones through their LongLink entry), numbers (octal or base-256), checksums
// and data come back as written. Names are any bytes without NUL (callers
// refuse NUL); one that would unpack outside is refused.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/archive/tar_writer.h"
#include "fuzz_check.h"

namespace archive = cloud::archive;

namespace {
// Keeps the archive in memory and reports success for every write, so a failed append is the
// writer's own decision, and the size of out shows whether a refused entry left bytes behind.
class StringSink final : public archive::ByteSink {
 public:
  archive::Status write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

struct Bytes {
  std::string_view rest;
  // Big-endian, and it stops early when the input runs out: with only the byte 5 left, take(4)
  // gives 5, and with nothing left it gives 0.
  std::uint64_t take(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n && !rest.empty(); ++i) {
      v = (v << 8) | static_cast<unsigned char>(rest.front());
      rest.remove_prefix(1);
    }
    return v;
  }
  std::string_view text(std::size_t n) {
    const std::string_view t = rest.substr(0, n);
    // t may be shorter than n, and removing more than the view holds would be undefined.
    rest.remove_prefix(t.size());
    return t;
  }
};

// Octal digits up to a NUL or space, or base-256 when the top bit is set.
std::int64_t number(std::string_view field) {
  // The field must not be empty; the reader passes 8 or 12 bytes.
  const auto first = static_cast<unsigned char>(field[0]);
  if (first & 0x80) {
    // An 8-byte field supplies only 6 + 7 * 8 = 62 bits, so the top two bits of the result come
    // from this fill. In a 12-byte field the fill is shifted out. Bytes that are all 0xff give -1
    // either way.
    std::uint64_t v = (first & 0x40) ? ~0ull : 0;  // sign of the two's complement
    v = (v << 6) | (first & 0x3f);
    for (std::size_t i = 1; i < field.size(); ++i) v = (v << 8) | static_cast<unsigned char>(field[i]);
    return static_cast<std::int64_t>(v);
  }
  std::uint64_t v = 0;
  for (char c : field) {
    if (c == '\0' || c == ' ') break;
    FUZZ_CHECK(c >= '0' && c <= '7');
    v = v * 8 + std::uint64_t(c - '0');
  }
  return static_cast<std::int64_t>(v);
}

struct Entry {
  archive::TarHeader header;
  std::string data;
};

// Walks the archive block by block and returns only at the zero block that ends it, so an archive
// without that block fails the bounds check instead of being read past its end.
std::vector<Entry> read_back(std::string_view tar) {
  std::vector<Entry> out;
  std::string long_name;
  std::size_t at = 0;
  for (;;) {
    FUZZ_CHECK(at + archive::kTarBlock <= tar.size());
    const std::string_view block = tar.substr(at, archive::kTarBlock);
    at += archive::kTarBlock;
    if (block.find_first_not_of('\0') == std::string_view::npos) {
      // Exactly one more zero block must follow; the comparison covers the length too, so further
      // padding fails.
      FUZZ_CHECK(tar.substr(at) == std::string(archive::kTarBlock, '\0'));
      return out;
    }
    unsigned sum = 0;
    // The checksum field cannot count itself, so its eight bytes are summed as spaces, 8 * 32 =
    // 256.
    for (std::size_t i = 0; i < block.size(); ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    FUZZ_CHECK(number(block.substr(148, 8)) == static_cast<std::int64_t>(sum));
    // The explicit length keeps the final NUL in the comparison.
    FUZZ_CHECK(block.substr(257, 8) == std::string_view("ustar  \0", 8));
    Entry e;
    const std::string_view name_field = block.substr(0, 100);
    e.header.name = std::string(name_field.substr(0, name_field.find('\0')));
    e.header.mode = static_cast<std::uint32_t>(number(block.substr(100, 8)));
    e.header.uid = static_cast<std::uint64_t>(number(block.substr(108, 8)));
    e.header.gid = static_cast<std::uint64_t>(number(block.substr(116, 8)));
    e.header.size = static_cast<std::uint64_t>(number(block.substr(124, 12)));
    e.header.mtime = number(block.substr(136, 12));
    e.header.type = block[156];
    // Subtracting avoids the overflow that at + size could have. A negative size field, cast to
    // unsigned, is huge and fails here too.
    FUZZ_CHECK(e.header.size <= tar.size() - at);
    e.data = std::string(tar.substr(at, e.header.size));
    at += (e.header.size + archive::kTarBlock - 1) / archive::kTarBlock * archive::kTarBlock;
    if (e.header.type == 'L' && e.header.name == "././@LongLink") {
      FUZZ_CHECK(!e.data.empty() && e.data.back() == '\0');
      long_name = e.data.substr(0, e.data.size() - 1);
      continue;
    }
    // Emptying long_name here keeps it from also renaming the next entry.
    if (!long_name.empty()) e.header.name = std::exchange(long_name, std::string());
    out.push_back(std::move(e));
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{cloud::fuzz::as_text(data, size)};
  std::vector<Entry> entries;
  while (!in.rest.empty() && entries.size() < 8) {
    Entry e;
    // Up to 510 bytes, long names too; any bytes but NUL, as callers ensure.
    std::string name(in.text(in.take(1) * 2));
    std::erase(name, '\0');
    e.header.name = name.empty() ? "f" : name;
    e.header.mode = static_cast<std::uint32_t>(in.take(4));
    e.header.uid = in.take(4);  // uid_t is 32 bits
    e.header.gid = in.take(2);
    e.header.mtime = static_cast<std::int64_t>(in.take(8));
    e.header.type = (in.take(1) & 1) ? '5' : '0';
    e.data = std::string(in.text(in.take(2)));
    e.header.size = e.data.size();
    entries.push_back(std::move(e));
  }
  StringSink sink;
  archive::TarWriter w(sink);
  // A name that would unpack outside is refused before anything is written.
  std::erase_if(entries, [&](const Entry& e) {
    const std::string& n = e.header.name;
    const bool out = n.starts_with('/') || n == ".." || n.starts_with("../") ||
                     n.ends_with("/..") || n.find("/../") != std::string::npos;
    if (!out) return false;
    const std::size_t before = sink.out.size();
    // Refused entries leave the list, so what remains is what must come back, in the same order.
    FUZZ_CHECK(!w.append(e.header, e.data).has_value() && sink.out.size() == before);
    return true;
  });
  for (const auto& e : entries) FUZZ_CHECK(w.append(e.header, e.data).has_value());
  FUZZ_CHECK(w.finish().has_value());
  FUZZ_CHECK(sink.out.size() % archive::kTarBlock == 0);

  const auto back = read_back(sink.out);
  // Equal counts make entries[i] below valid for each index.
  FUZZ_CHECK(back.size() == entries.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    const auto& want = entries[i].header;
    const auto& got = back[i].header;
    FUZZ_CHECK(got.name == want.name);
    FUZZ_CHECK(got.mode == want.mode && got.uid == want.uid && got.gid == want.gid);
    FUZZ_CHECK(got.mtime == want.mtime && got.type == want.type && got.size == want.size);
    FUZZ_CHECK(back[i].data == entries[i].data);
  }
  return 0;
}
