// Header rules of the engine: lookup, the name and value checks, the framing
// check of an answer's Content-Length, and the redaction of URLs in texts.
#include "foundation/http/http_client.h"

#include "foundation/http/client/common.h"
#include "foundation/text/byte_scan.h"
#include "foundation/text/secret_text.h"

#include <charconv>
#include <limits>

#include <curl/curl.h>

namespace cloud::http {

using detail::iequals;
using detail::trim_ows;

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

void wipe_secret_body(Request& request) noexcept {
  if (!request.secret_body) return;
  if (auto* s = std::get_if<std::string>(&request.body)) text::wipe(*s);
}

bool is_valid_header_value(std::string_view value) {
  // A word at a time to the next control byte; only a tab may pass.
  const char* p = value.data();
  const char* const end = p + value.size();
  for (;;) {
    p = text::find_first(
        p, end, [](std::uint64_t w) { return text::swar::below(w, 0x20) | text::swar::equal(w, 0x7f); },
        [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    if (p == end) return true;
    if (*p != '\t') return false;
    ++p;
  }
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string Error::full_text() const {
  std::string out = text;
  for (const auto& c : causes) {
    out += ": ";
    out += c;
  }
  return out;
}

// Every Content-Length of an answer gives one and the same number (a list of
// equal numbers counts as one); curl would frame the body by the last one, or
// by the digits a value starts with. Transfer-Encoding frames the body itself.
bool content_length_frames(const Headers& headers) {
  bool chunked = false, sound = true;
  std::optional<std::uint64_t> seen;
  for (const auto& h : headers) {
    if (iequals(h.name, "Transfer-Encoding")) chunked = true;
    if (!sound || !iequals(h.name, "Content-Length")) continue;
    std::string_view rest = h.value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = trim_ows(rest.substr(0, comma));
      std::uint64_t v = 0;
      const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
      if (item.empty() || ec != std::errc() || end != item.data() + item.size() ||
          v > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()) || (seen && *seen != v)) {
        sound = false;
        break;
      }
      seen = v;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return chunked || sound;
}

std::string redact_url(std::string_view url) {
  std::string out;
  std::size_t scheme_end = url.find("://");
  std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t path_start = url.find_first_of("/?#", authority_start);
  if (path_start == std::string_view::npos) path_start = url.size();
  std::string_view authority = url.substr(authority_start, path_start - authority_start);
  std::size_t at = authority.rfind('@');
  out.append(url.substr(0, authority_start));
  out.append(at == std::string_view::npos ? authority : authority.substr(at + 1));
  std::string_view rest = url.substr(path_start);
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

}  // namespace cloud::http
