// WHATWG URL parsing and serialisation, plus the percent-encoders used to
// build request paths and query strings.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace cloud::url {

// Why a text is not a URL; describe() gives the fixed English description.
enum class ParseError {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  InvalidUrl,  // any other validation failure that ends parsing
};

std::string_view describe(ParseError error) noexcept;

// The text of a URL that failed to parse, fit for an error message: what
// stands before its last "@" (after the scheme and its slashes where there is
// a scheme, from the start where there is none) is written "***", so
// "http://u:p@h:99999" becomes "http://***@h:99999" and "TOKEN@h" "***@h".
// A text without "@" is returned as it is.
std::string without_userinfo(std::string_view text);

enum class HostKind : std::uint8_t { None, Domain, Ipv4, Ipv6, Opaque, Empty };

// Default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;
bool is_special_scheme(std::string_view scheme) noexcept;

class Url {
 public:
  // Parses `input` as an absolute URL, or relative to `base` when given.
  static std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);
  static std::expected<Url, ParseError> parse(std::string_view input, const Url& base) {
    return parse(input, &base);
  }

  // Serialisation and the getters of the URL Standard's API.
  std::string href() const;
  std::string origin() const;  // "null" for opaque origins
  std::string protocol() const;  // scheme followed by ':'
  std::string_view username() const noexcept { return username_; }
  std::string_view password() const noexcept { return password_; }
  std::string host() const;  // hostname, then ':' and the port when there is one
  std::string_view hostname() const noexcept { return host_; }
  std::string port() const;  // "" or the decimal port
  std::string_view pathname() const noexcept { return path_; }
  std::string search() const;  // "" or '?' and the query
  std::string hash() const;    // "" or '#' and the fragment

  std::string_view scheme() const noexcept { return scheme_; }
  HostKind host_kind() const noexcept { return host_kind_; }
  bool has_host() const noexcept { return host_kind_ != HostKind::None; }
  std::optional<std::uint16_t> port_number() const noexcept { return port_; }
  std::optional<std::string_view> query() const noexcept;
  std::optional<std::string_view> fragment() const noexcept;
  bool is_special() const noexcept { return special_; }
  bool has_opaque_path() const noexcept { return opaque_path_; }
  bool has_credentials() const noexcept { return !username_.empty() || !password_.empty(); }

  // The href with username and password removed (for texts shown to people).
  std::string href_without_credentials() const;

  // The host and hostname setters of the URL Standard. False when the value
  // was refused; as the standard says, a refused port still leaves the new
  // host in place ("example.com:99999" changes the host only).
  bool set_host(std::string_view value);
  bool set_hostname(std::string_view value);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;  // serialised host; IPv6 in brackets
  std::string path_;  // serialised path ("/a/b"), or the opaque path
  std::string query_;
  std::string fragment_;
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::None;
  bool special_ = false;
  bool opaque_path_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
};

// Percent-encode sets of the URL Standard.
enum class EncodeSet : std::uint8_t {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
  Form,  // application/x-www-form-urlencoded, without the space-to-'+' rule
};

// Percent-encodes every byte of `input` in `set` (and every non-ASCII byte).
std::string percent_encode(std::string_view input, EncodeSet set);

// Decodes "%XX" sequences; a '%' not followed by two hex digits stays as it is.
// The result is bytes and need not be UTF-8.
std::string percent_decode(std::string_view input);

// One path segment: the RFC 3986 unreserved bytes (letters, digits, "-", ".",
// "_", "~") stay, every other byte becomes "%XX" ("/" included). A whole
// segment "." or ".." is written "%2E" or "%2E%2E" so that it cannot climb.
std::string encode_path_segment(std::string_view segment);

// A value whose '/' separates segments (such as "org/name"): '/' stays, while
// '?', '#', '%', '\\', space and control bytes are percent-encoded. A "." or
// ".." segment is refused with the error text.
std::expected<std::string, std::string> encode_path_keep_slashes(std::string_view value);

// The application/x-www-form-urlencoded byte serializer for one name or value.
void form_urlencode_append(std::string& out, std::string_view bytes);

// Serialises name/value pairs in order as "a=1&b=2".
std::string form_urlencode(std::span<const std::pair<std::string_view, std::string_view>> pairs);

// Builds a query string pair by pair.
class FormSerializer {
 public:
  FormSerializer& append(std::string_view name, std::string_view value);
  const std::string& str() const& noexcept { return out_; }
  std::string str() && noexcept { return std::move(out_); }
  bool empty() const noexcept { return out_.empty(); }

 private:
  std::string out_;
};

}  // namespace cloud::url
