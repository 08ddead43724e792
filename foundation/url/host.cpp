/*
 * Turns the host part of a URL into its normal form and reports which kind of host it is.
 * parse_host picks the route: brackets mean IPv6, an opaque host is only checked and escaped, and
 * anything else is percent-decoded, repaired to valid UTF-8 and mapped to ASCII before it is
 * tested for IPv4. That order matters, since an address may itself be written with escapes.
 * Numeric addresses are parsed to integers and written back, so different spellings of one address
 * give the same text.
 */
#include "foundation/url/host.h"

#include <idn2.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/codec/hex.h"
#include "foundation/text/utf8.h"

namespace cloud::url::detail {
namespace {

constexpr bool is_forbidden_host(unsigned char c) noexcept {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain is checked after percent-decoding, so a "%" still present is a literal one and is
// refused. An opaque host is not decoded and may keep its escapes.
constexpr bool is_forbidden_domain(unsigned char c) noexcept {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool starts_with_xn(std::string_view label) noexcept {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// IPv4 number: nullopt when not a number; saturates above 2^32 (too big anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The prefix picks the radix: "0x1f" is 31, "010" is 8 and "08" is no number. A bare "0x" has no
  // digits left and counts as 0, while a lone "0" stays decimal.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const int d = codec::hex_digit_value(static_cast<unsigned char>(c));
    if (d < 0 || d >= radix) return std::nullopt;
    // Once past 2^40 the value stops growing, so a long run of digits cannot wrap round to a small
    // number that looks valid. The remaining digits are still checked.
    if (value <= (1ULL << 40)) value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
  }
  return value;
}

// The last label alone decides whether the host must be an IPv4 address. If it must, a failed
// parse is an error and not a domain name, so "a.1" is refused.
bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;  // the only part was empty
  }
  const auto dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && c >= '0' && c <= '9';
  if (digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed. "1.2.3.4." splits into five parts, so the empty last one has to
  // go before the count is checked.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(ParseError::InvalidIpv4Address);
  std::uint64_t numbers[4] = {};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto n = parse_ipv4_number(parts[i]);
    if (!n) return std::unexpected(ParseError::InvalidIpv4Address);
    numbers[i] = *n;
  }
  const std::size_t count = parts.size();
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::unexpected(ParseError::InvalidIpv4Address);
  // The last part fills all the bytes the others leave. "127.1" has two parts, so the limit is
  // 2^24 and the result is (127 << 24) + 1, or 127.0.0.1.
  const std::uint64_t limit = 1ULL << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::unexpected(ParseError::InvalidIpv4Address);
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::expected<std::array<std::uint16_t, 8>, ParseError> parse_ipv6(std::string_view in) {
  constexpr auto fail = ParseError::InvalidIpv6Address;
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  // -1 until "::" is met, then the index of the piece that follows it. "::" takes one zero piece
  // at once; the pieces after it are stored next to it and moved to the end when the length is
  // known.
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::unexpected(fail);
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Besides refusing a ninth piece, this keeps the writes to address[piece] inside the array.
    if (piece == 8) return std::unexpected(fail);
    if (at(p) == ':') {
      if (compress != -1) return std::unexpected(fail);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Past the end at() is -1, which as a byte is no digit.
    int d;
    // Four hex digits at most keep the value within 16 bits, so the cast below loses nothing.
    while (length < 4 && (d = codec::hex_digit_value(static_cast<unsigned char>(at(p)))) >= 0) {
      value = value * 16 + static_cast<unsigned>(d);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::unexpected(fail);
      // The digits just read as hex were the first decimal part of an IPv4 tail, so they are read
      // again from their start.
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail fills two pieces and can begin at index 6 at the latest.
      if (piece > 6) return std::unexpected(fail);
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::unexpected(fail);
        }
        if (at(p) < '0' || at(p) > '9') return std::unexpected(fail);
        while (at(p) >= '0' && at(p) <= '9') {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::unexpected(fail);
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::unexpected(fail);
          ++p;
        }
        // Two decimal parts share one piece: 192 then 168 give 192 * 256 + 168 = 0xC0A8. The index
        // moves on after the second and fourth part.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::unexpected(fail);
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon has to be followed by something, so "1:" fails; in "1::" the second colon
      // is handled in the next round.
      if (at(p) == -1) return std::unexpected(fail);
    } else if (at(p) != -1) {
      return std::unexpected(fail);
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Shifts the pieces after "::" to the end, last one first. In "1::2:3" compress is 2 and piece
    // is 4, so two swaps move index 3 to 7 and 2 to 6, leaving zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::unexpected(fail);
  }
  return address;
}

std::expected<ParsedHost, ParseError> parse_opaque_host(std::string_view input) {
  ParsedHost host{HostKind::Opaque, {}};
  host.text.reserve(input.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : input) {
    if (is_forbidden_host(c)) return std::unexpected(ParseError::InvalidDomainCharacter);
    if (c <= 0x1F || c >= 0x7F) {
      host.text += '%';
      host.text += kHex[c >> 4];
      host.text += kHex[c & 15];
    } else {
      host.text += static_cast<char>(c);
    }
  }
  // An empty opaque host is accepted and marked as such, whereas parse_host refuses an empty
  // domain.
  if (host.text.empty()) host.kind = HostKind::Empty;
  return host;
}

// U+00DF, U+03C2, U+200C and U+200D: the characters that transitional and
// non-transitional processing treat differently.
bool has_deviation_character(std::string_view s) noexcept {
  return s.find("\xC3\x9F") != s.npos || s.find("\xCF\x82") != s.npos ||
         s.find("\xE2\x80\x8C") != s.npos || s.find("\xE2\x80\x8D") != s.npos;
}

// Memory that libidn2 allocates has to go back through its own free function.
struct IdnFree {
  void operator()(char* p) const noexcept { idn2_free(p); }
};

}  // namespace

namespace {

// UTS #46 ToASCII of one label or dot-free run through libidn2.
std::expected<std::string, ParseError> idna_to_ascii(std::string_view label) {
  const std::string z(label);
  // c_str() ends at the first zero byte for libidn2, so a label holding one would be mapped only
  // in part.
  if (z.find('\0') != std::string::npos) return std::unexpected(ParseError::InvalidDomainCharacter);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(z.c_str(), &out, IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, IdnFree> owned(out);
  if (rc == IDN2_DISALLOWED && !has_deviation_character(z)) {
    // libidn2 also applies IDNA2008's list of disallowed code points (it
    // refuses symbols such as U+2603) in its non-transitional mode, which
    // UTS #46 allows. Its transitional mode does not, and the two modes only
    // differ for the deviation characters, so without them it gives the
    // non-transitional answer. Only that refusal is retried: the
    // transitional mode skips the bidi rule, whose refusal must stand.
    rc = idn2_to_ascii_8z(z.c_str(), &out, IDN2_TRANSITIONAL);
    owned.reset(out);
  }
  if (rc != IDN2_OK || out == nullptr) return std::unexpected(ParseError::IdnaError);
  std::string result(out);
  for (auto& c : result) c = ascii_lower(c);
  return result;
}

}  // namespace

std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
  // Plain ASCII labels map to their lower case, and only labels that need
  // UTS #46 processing go to libidn2: it would apply hyphen and DNS length
  // checks to every label, which the URL Standard turns off.
  std::string result;
  result.reserve(domain.size());
  std::size_t start = 0;
  while (true) {
    auto dot = domain.find('.', start);
    const std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? domain.npos : dot - start);
    bool ascii = true;
    for (unsigned char c : label) ascii = ascii && c < 0x80;
    // An "xn--" label is ASCII already but still goes through libidn2, which checks its encoded
    // form. An empty label adds nothing, so "a..b" and a trailing dot are kept.
    if (ascii && !starts_with_xn(label)) {
      for (char c : label) result += ascii_lower(c);
    } else {
      auto mapped = idna_to_ascii(label);
      if (!mapped) return std::unexpected(mapped.error());
      result += *mapped;
    }
    if (dot == std::string_view::npos) break;
    result += '.';
    start = dot + 1;
  }
  if (result.empty()) return std::unexpected(ParseError::EmptyHost);
  // Checked on the mapped text, since the mapping can itself produce characters that the input did
  // not show.
  for (unsigned char c : result)
    if (is_forbidden_domain(c)) return std::unexpected(ParseError::InvalidDomainCharacter);
  return result;
}

std::string serialize_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 255) + '.' +
         std::to_string((a >> 8) & 255) + '.' + std::to_string(a & 255);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // Starting from 1 leaves a single zero piece alone, and the strict comparison keeps the first
    // of two equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // In the middle, the piece before has already written one colon, so one more completes "::".
      // At index 0 both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[4];
    int n = 0;
    unsigned v = pieces[i];
    // Digits come out lowest first, at most four of them, and are written in reverse. The body
    // runs once even for zero, which gives "0".
    do {
      buf[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    while (n > 0) out += buf[--n];
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::expected<ParsedHost, ParseError> parse_host(std::string_view input, bool opaque) {
  // Brackets are tested before `opaque`, so an IPv6 host is read in the same way for special and
  // non-special schemes.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(ParseError::InvalidIpv6Address);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected(v6.error());
    return ParsedHost{HostKind::Ipv6, serialize_ipv6(*v6)};
  }
  if (opaque) return parse_opaque_host(input);
  if (input.empty()) return std::unexpected(ParseError::EmptyHost);
  std::string decoded = percent_decode(input);
  if (!text::is_valid_utf8(decoded)) decoded = text::to_utf8_lossy(decoded);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::unexpected(ascii.error());
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(v4.error());
    return ParsedHost{HostKind::Ipv4, serialize_ipv4(*v4)};
  }
  return ParsedHost{HostKind::Domain, std::move(*ascii)};
}

}  // namespace cloud::url::detail
