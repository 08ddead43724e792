#include "foundation/text/utf8.h"

#include "foundation/text/byte_scan.h"

namespace cloud::text {
namespace {

// Length of the sequence a lead byte announces, 0 for a byte that cannot lead.
constexpr int lead_length(unsigned char b) noexcept {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// The allowed range of the second byte depends on the lead byte (this is what
// rules out overlong forms, surrogates and code points above U+10FFFF).
constexpr bool second_ok(unsigned char lead, unsigned char b) noexcept {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

constexpr bool cont(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Checks the sequence at pos: its length when whole and valid, else 0 and
// `good` = number of bytes forming a valid prefix (maximal subpart).
std::size_t check_at(std::string_view s, std::size_t pos, std::size_t& good) noexcept {
  const auto lead = static_cast<unsigned char>(s[pos]);
  const int n = lead_length(lead);
  good = 0;
  if (n == 1) return 1;
  if (n == 0) return 0;
  good = 1;
  for (int i = 1; i < n; ++i) {
    if (pos + i >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (i == 1 ? !second_ok(lead, b) : !cont(b)) return 0;
    ++good;
  }
  return static_cast<std::size_t>(n);
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_length == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(error_length) + " bytes from index " +
         std::to_string(valid_up_to);
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) noexcept {
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Runs of ASCII are passed over a word at a time.
    pos = static_cast<std::size_t>(find_non_ascii(begin + pos, end) - begin);
    if (pos == bytes.size()) break;
    std::size_t good = 0;
    const std::size_t n = check_at(bytes, pos, good);
    if (n == 0) {
      // Truncated only when the valid prefix runs into the end of the text.
      const bool at_end = good > 0 && pos + good == bytes.size();
      return Utf8Error{pos, at_end ? 0 : (good == 0 ? 1 : good)};
    }
    pos += n;
  }
  return std::nullopt;
}

std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t& pos) noexcept {
  if (pos >= bytes.size()) return std::nullopt;
  std::size_t good = 0;
  const std::size_t n = check_at(bytes, pos, good);
  if (n == 0) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(bytes[pos]);
  char32_t cp;
  if (n == 1) {
    cp = b0;
  } else {
    cp = b0 & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(bytes[pos + i]) & 0x3F);
  }
  pos += n;
  return cp;
}

std::size_t bad_sequence_length(std::string_view bytes, std::size_t pos) noexcept {
  std::size_t good = 0;
  const std::size_t n = check_at(bytes, pos, good);
  if (n != 0) return n;
  return good == 0 ? 1 : good;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t good = 0;
    const std::size_t n = check_at(bytes, pos, good);
    if (n != 0) {
      out.append(bytes.substr(pos, n));
      pos += n;
    } else {
      append_utf8(out, kReplacementCharacter);
      pos += good == 0 ? 1 : good;
    }
  }
  return out;
}

}  // namespace cloud::text
