/*
 * Builds a multipart/form-data body as one string and checks the pieces that go into it unescaped.
 * A MultipartForm gathers its parts in call order; body() first asks refusal() about the boundary
 * and the parts' content types, then reserves the exact size and writes each part's head and data,
 * then the closing delimiter. head_of() supplies the same bytes to both the size count and the
 * writing, so the announced length and the body agree.
 */
#include "foundation/http/multipart.h"

#include "foundation/crypto/random.h"

#include <array>
#include <span>
#include <type_traits>

namespace cloud::http {
namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Wider than is_tchar in some bytes (blank, '/', ':', '=', '?', ',', parentheses), which is why
// content_type() may have to quote a valid boundary.
bool is_bchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '\'': case '(': case ')': case '+': case '_': case ',': case '-': case '.':
    case '/': case ':': case '=': case '?': case ' ':
      return true;
    default:
      return false;
  }
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// A token at `i`, at least one byte; moves `i` past it.
bool take_token(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && is_tchar(static_cast<unsigned char>(s[i]))) ++i;
  return i > start;
}

// On success `i` stands just past the closing quote; on failure it may stand anywhere, so the
// caller must give up.
bool take_quoted(std::string_view s, std::size_t& i) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    // The byte after a backslash is consumed here, so an escaped quote does not end the string. A
    // backslash as the last byte fails.
    if (c == '\\') {
      if (++i >= s.size()) return false;
      const auto q = static_cast<unsigned char>(s[i]);
      if (q != '\t' && (q < 0x20 || q == 0x7f)) return false;
      continue;
    }
    // Control bytes other than tab are refused, CR and LF among them. Bytes from 0x80 up pass,
    // thanks to the unsigned cast.
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  }
  return false;
}

bool is_valid_boundary(std::string_view b) {
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (char c : b) {
    if (!is_bchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

bool is_media_type(std::string_view s) {
  std::size_t i = 0;
  if (!take_token(s, i) || i >= s.size() || s[i] != '/') return false;
  ++i;
  if (!take_token(s, i)) return false;
  // Each round needs a ';' after optional blanks, so "a/b " fails: the blank is skipped and
  // nothing follows.
  while (i < s.size()) {
    while (i < s.size() && is_ows(s[i])) ++i;
    if (i >= s.size() || s[i] != ';') return false;
    ++i;
    while (i < s.size() && is_ows(s[i])) ++i;
    // Back to the loop's test: "a/b;" ends there and is accepted, and "a/b;;c=d" goes on to its
    // parameter.
    if (i >= s.size() || s[i] == ';') continue;  // an empty parameter
    if (!take_token(s, i) || i >= s.size() || s[i] != '=') return false;
    ++i;
    if (i < s.size() && s[i] == '"') {
      if (!take_quoted(s, i)) return false;
    } else if (!take_token(s, i)) {
      return false;
    }
  }
  return true;
}

// Without this a quote in a name would end the quoted value early, and a CR or LF would end the
// header line.
std::string escape_form_data_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

std::string random_multipart_boundary() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<unsigned char, 16> bytes{};
  crypto::random_bytes(bytes);
  std::string out = "----form-";
  // Two hex digits per byte: 9 + 32 = 41 bytes, within the limit of 70 and all token bytes, so
  // content_type() leaves it unquoted.
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

MultipartForm::MultipartForm() : boundary_(random_multipart_boundary()) {}
MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

MultipartForm& MultipartForm::text(std::string name, std::string value) {
  parts_.push_back({std::move(name), std::nullopt, std::nullopt, std::move(value)});
  return *this;
}

MultipartForm& MultipartForm::file(std::string name, std::string file_name, std::string data,
                                   std::optional<std::string> content_type) {
  parts_.push_back({std::move(name), std::move(file_name), std::move(content_type), std::move(data)});
  return *this;
}

std::string MultipartForm::content_type() const {
  std::string out = "multipart/form-data; boundary=";
  // An empty boundary counts as no token and is quoted. Quoting needs no escapes for a boundary
  // that is_valid_boundary() accepts, since neither '"' nor '\' is a bchar.
  bool token = !boundary_.empty();
  for (char c : boundary_) token = token && is_tchar(static_cast<unsigned char>(c));
  if (token) return out + boundary_;
  return out + '"' + boundary_ + '"';
}

// "--B\r\n", the part's headers, the blank line.
std::string MultipartForm::head_of(const Part& part) const {
  std::string h = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" +
                  escape_form_data_name(part.name) + '"';
  if (part.file_name) h += "; filename=\"" + escape_form_data_name(*part.file_name) + '"';
  h += "\r\n";
  if (part.content_type) h += "Content-Type: " + *part.content_type + "\r\n";
  h += "\r\n";
  return h;
}

std::uint64_t MultipartForm::content_length() const {
  std::uint64_t n = 0;
  // The 2 is the CRLF that write() puts after each part's data.
  for (const Part& p : parts_) n += head_of(p).size() + p.data.size() + 2;
  // An empty form with boundary "B" gives 0 + 1 + 6 = 7 bytes.
  return n + boundary_.size() + 6;  // "--B--\r\n"
}

// Content types are checked because head_of() copies them raw into a header line; names are
// escaped there instead. The first unfit value is the one reported.
std::optional<std::string> MultipartForm::refusal() const {
  if (!is_valid_boundary(boundary_)) return "invalid boundary";
  for (const Part& p : parts_) {
    if (p.content_type && !is_media_type(*p.content_type)) return "invalid media type: " + *p.content_type;
  }
  return std::nullopt;
}

template <class Self>
std::expected<std::string, std::string> MultipartForm::write(Self&& self) {
  if (auto why = self.refusal()) return std::unexpected(std::move(*why));
  std::string out;
  // Must come before the loop: a consumed form's data is emptied there, and the length would then
  // come out short.
  out.reserve(static_cast<std::size_t>(self.content_length()));
  for (auto& p : self.parts_) {
    out += self.head_of(p);
    out += p.data;
    // A consumed form lets each part go as soon as it is written.
    if constexpr (!std::is_const_v<std::remove_reference_t<Self>>) std::string().swap(p.data);
    out += "\r\n";
  }
  out += "--" + self.boundary_ + "--\r\n";
  return out;
}

std::expected<std::string, std::string> MultipartForm::body() const& { return write(*this); }
// *this is a non-const lvalue here, so write() takes its consuming branch; the const overload
// above compiles without it. Afterwards the parts remain, with empty data.
std::expected<std::string, std::string> MultipartForm::body() && { return write(*this); }

}  // namespace cloud::http
