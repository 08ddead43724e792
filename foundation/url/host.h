// Host parsing of the URL parser (internal to foundation/url).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/url/url.h"

namespace cloud::url::detail {

struct ParsedHost {
  HostKind kind = HostKind::None;
  std::string text;  // serialised form
};

// The host parser: `opaque` for hosts of non-special schemes.
std::expected<ParsedHost, ParseError> parse_host(std::string_view input, bool opaque);

// Domain to ASCII (UTS #46 non-transitional processing, CheckHyphens false).
std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain);

std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);

}  // namespace cloud::url::detail
