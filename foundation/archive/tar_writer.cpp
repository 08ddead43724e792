#include "foundation/archive/tar_writer.h"

#include <algorithm>
#include <cstring>

#include "foundation/text/utf8.h"

namespace cloud::archive {

namespace {

class TarCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tar"; }
  std::string message(int code) const override {
    switch (static_cast<TarErrc>(code)) {
      case TarErrc::DataBeyondSize: return "tar entry data exceeds its header size";
      case TarErrc::DataShortOfSize: return "tar entry data is shorter than its header size";
      case TarErrc::EntryOpen: return "tar entry started before the previous one ended";
      case TarErrc::NameLeadsOut: return "tar entry name is absolute or has a '..' component";
    }
    return "tar error";
  }
};

std::unexpected<std::error_code> fail(TarErrc e) {
  return std::unexpected(std::error_code(static_cast<int>(e), tar_category()));
}

constexpr std::size_t kNameField = 100;
// The old GNU sparse layout: stretches at 386 in the header, the
// "more follow" flag at 482 and the real size at 483; 21 stretches and the
// flag at 504 in each extension block.
constexpr std::size_t kHeaderSparse = 386, kHeaderStretches = 4, kHeaderExtended = 482,
                      kHeaderRealSize = 483, kBlockStretches = 21, kBlockExtended = 504;

const std::string kZeros(kTarBlock, '\0');

// `width` bytes at `field`: octal digits then NUL when the value fits,
// otherwise GNU base-256 (big-endian two's complement, top bit set).
void put_number(char* field, std::size_t width, std::int64_t value) {
  const std::size_t digits = width - 1;
  const std::uint64_t max = digits >= 22 ? ~0ull : (1ull << (3 * digits)) - 1;
  if (value >= 0 && static_cast<std::uint64_t>(value) <= max) {
    std::uint64_t v = static_cast<std::uint64_t>(value);
    for (std::size_t i = digits; i-- > 0;) {
      field[i] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    field[digits] = '\0';
    return;
  }
  std::uint64_t bits = static_cast<std::uint64_t>(value);
  const unsigned char fill = value < 0 ? 0xFF : 0x00;
  for (std::size_t i = width; i-- > 0;) {
    std::size_t from_end = width - 1 - i;
    field[i] = static_cast<char>(from_end < 8 ? (bits >> (8 * from_end)) & 0xFF : fill);
  }
  field[0] = static_cast<char>(static_cast<unsigned char>(field[0]) | 0x80);
}

void put_unsigned(char* field, std::size_t width, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(INT64_MAX)) {
    // Only sizes could be this large; base-256 of the unsigned value.
    for (std::size_t i = width; i-- > 0;) {
      std::size_t from_end = width - 1 - i;
      field[i] = static_cast<char>(from_end < 8 ? (value >> (8 * from_end)) & 0xFF : 0);
    }
    field[0] = static_cast<char>(static_cast<unsigned char>(field[0]) | 0x80);
    return;
  }
  put_number(field, width, static_cast<std::int64_t>(value));
}

void put_stretch(char* at, const SparseSegment& s) {
  put_unsigned(at, 12, s.offset);
  put_unsigned(at + 12, 12, s.length);
}

bool has_dot_dot(std::string_view name) {
  for (;;) {
    const std::size_t slash = name.find('/');
    if (name.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    name.remove_prefix(slash + 1);
  }
}

// What the name field holds for a name too long for it (readers that know
// the long-name entry never look): the longest prefix of at most `limit`
// bytes that ends on a character boundary of valid UTF-8 text, less a last
// component ".." that the cut may have left.
std::string_view name_field_prefix(std::string_view name, std::size_t limit) {
  std::size_t pos = 0, good = 0;
  while (pos < name.size()) {
    std::size_t at = pos;
    if (!text::decode_utf8(name, at) || at > limit) break;
    pos = good = at;
  }
  std::string_view out = name.substr(0, good);
  const std::size_t slash = out.rfind('/');
  if (out.substr(slash == std::string_view::npos ? 0 : slash + 1) == "..")
    out = out.substr(0, slash == std::string_view::npos ? 0 : slash + 1);
  return out;
}

}  // namespace

const std::error_category& tar_category() noexcept {
  static const TarCategory c;
  return c;
}

std::string TarWriter::header_block(const TarHeader& h, std::string_view name) {
  std::string b(kTarBlock, '\0');
  std::memcpy(b.data(), name.data(), std::min(name.size(), kNameField));
  put_unsigned(&b[100], 8, h.mode);
  put_unsigned(&b[108], 8, h.uid);
  put_unsigned(&b[116], 8, h.gid);
  put_unsigned(&b[124], 12, h.size);
  put_number(&b[136], 12, h.mtime);
  b[156] = h.type;
  std::memcpy(&b[257], "ustar  ", 8);  // magic "ustar " and version " \0"
  if (h.type == 'S') {
    const std::size_t n = std::min(h.sparse.size(), kHeaderStretches);
    for (std::size_t i = 0; i < n; ++i) put_stretch(&b[kHeaderSparse + 24 * i], h.sparse[i]);
    b[kHeaderExtended] = h.sparse.size() > kHeaderStretches ? 1 : 0;
    put_unsigned(&b[kHeaderRealSize], 12, h.real_size);
  }
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  put_number(&b[148], 7, sum);  // six digits and NUL; the space stays
  return b;
}

Status TarWriter::begin_entry(const TarHeader& h) {
  if (open_) return fail(TarErrc::EntryOpen);
  // Unpacked, such a name would land outside the directory it is unpacked in.
  if (h.name.starts_with('/') || has_dot_dot(h.name)) return fail(TarErrc::NameLeadsOut);
  const bool long_name = h.name.size() > kNameField;
  if (long_name) {
    TarHeader link;
    link.name = "././@LongLink";
    link.mode = 0644;
    link.size = h.name.size() + 1;
    link.type = 'L';
    std::string data = h.name;
    data.push_back('\0');
    if (auto s = append(link, data); !s) return s;
  }
  // A name that fits is stored as given, bytes that are not UTF-8 included.
  const std::string_view field = long_name ? name_field_prefix(h.name, kNameField) : h.name;
  if (auto s = out_.write(header_block(h, field)); !s) return s;
  if (h.type == 'S') {
    for (std::size_t at = kHeaderStretches; at < h.sparse.size(); at += kBlockStretches) {
      std::string block(kTarBlock, '\0');
      const std::size_t n = std::min(h.sparse.size() - at, kBlockStretches);
      for (std::size_t i = 0; i < n; ++i) put_stretch(&block[24 * i], h.sparse[at + i]);
      block[kBlockExtended] = at + n < h.sparse.size() ? 1 : 0;
      if (auto s = out_.write(block); !s) return s;
    }
  }
  open_ = true;
  remaining_ = h.size;
  written_ = 0;
  return {};
}

Status TarWriter::write_data(std::string_view bytes) {
  if (bytes.size() > remaining_) return fail(TarErrc::DataBeyondSize);
  if (auto s = out_.write(bytes); !s) return s;
  remaining_ -= bytes.size();
  written_ += bytes.size();
  return {};
}

Status TarWriter::end_entry() {
  if (remaining_ != 0) return fail(TarErrc::DataShortOfSize);
  open_ = false;
  std::size_t tail = written_ % kTarBlock;
  if (tail == 0) return {};
  return out_.write(std::string_view(kZeros).substr(0, kTarBlock - tail));
}

Status TarWriter::append(const TarHeader& h, std::string_view data) {
  TarHeader copy = h;
  copy.size = data.size();
  if (auto s = begin_entry(copy); !s) return s;
  if (auto s = write_data(data); !s) return s;
  return end_entry();
}

Status TarWriter::finish() {
  if (open_) return fail(TarErrc::EntryOpen);
  if (auto s = out_.write(kZeros); !s) return s;
  return out_.write(kZeros);
}

}  // namespace cloud::archive
