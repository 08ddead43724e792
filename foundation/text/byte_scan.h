// Word-at-a-time byte scans for the loops that walk every byte of a text:
// JSON strings read and written, UTF-8 checks.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace cloud::text {

namespace swar {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ull;

inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The high bit of a byte is set where that byte is below n (n <= 0x80). A
// byte can be marked wrongly only above a byte truly below n, so the mask is
// exact on whether one exists and on where the first one is.
inline std::uint64_t below(std::uint64_t w, unsigned n) noexcept {
  return (w - kOnes * n) & ~w & kHigh;
}

// The same for bytes equal to c.
inline std::uint64_t equal(std::uint64_t w, unsigned char c) noexcept {
  return below(w ^ (kOnes * c), 1);
}

// Word scans need the first byte in the low bits: wrong marks spread upward.
inline constexpr bool kWords = std::endian::native == std::endian::little;

// Index of the first marked byte of a non-zero mask, in text order.
inline unsigned first(std::uint64_t mask) noexcept {
  return static_cast<unsigned>(std::countr_zero(mask)) / 8;
}

}  // namespace swar

// The first byte in [p, end) that `marks` flags in its word (a mask as above)
// and `is` accepts on its own; `end` when there is none. Both must agree.
template <class Marks, class Is>
const char* find_first(const char* p, const char* end, Marks marks, Is is) noexcept {
  if (swar::kWords && end - p >= 8) {
    do {
      const std::uint64_t m = marks(swar::load8(p));
      if (m != 0) return p + swar::first(m);
      p += 8;
    } while (end - p >= 8);
    if (p == end) return end;
    // The last few bytes: the word that ends at `end`. The bytes of it already
    // looked at hold no mark, so no wrong mark can come from them either.
    const char* const last = end - 8;
    const std::uint64_t m = marks(swar::load8(last));
    return m != 0 ? last + swar::first(m) : end;
  }
  for (; p != end; ++p) {
    if (is(static_cast<unsigned char>(*p))) return p;
  }
  return end;
}

// The first byte in [p, end) that cannot stand unescaped inside a JSON
// string: '"', '\\' or a control byte below 0x20; `end` when there is none.
inline const char* find_json_string_special(const char* p, const char* end) noexcept {
  return find_first(
      p, end,
      [](std::uint64_t w) { return swar::below(w, 0x20) | swar::equal(w, '"') | swar::equal(w, '\\'); },
      [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; });
}

// The same, stopping also at a byte at or above 0x80.
inline const char* find_json_string_stop(const char* p, const char* end) noexcept {
  return find_first(
      p, end,
      [](std::uint64_t w) {
        return swar::below(w, 0x20) | swar::equal(w, '"') | swar::equal(w, '\\') | (w & swar::kHigh);
      },
      [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; });
}

// The first byte in [p, end) at or above 0x80; `end` when the text is ASCII.
inline const char* find_non_ascii(const char* p, const char* end) noexcept {
  return find_first(
      p, end, [](std::uint64_t w) { return w & swar::kHigh; },
      [](unsigned char c) { return c >= 0x80; });
}

}  // namespace cloud::text
