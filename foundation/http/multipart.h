// multipart/form-data bodies (RFC 7578) written whole in memory, so that the
// request announces their exact length. A part carries a Content-Type only
// when its caller gives one; libcurl's MIME API would add its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloud::http {

// Whether `text` is a media type: type "/" subtype, then any number of
// ";" parameters (token "=" token or quoted string), blanks around the
// semicolons allowed.
bool is_media_type(std::string_view text);

// A name or file name as it goes between the quotes of Content-Disposition:
// '"' as %22, CR as %0D, LF as %0A, everything else unchanged.
std::string escape_form_data_name(std::string_view name);

// A fresh boundary of 128 random bits, in bytes that RFC 2046 allows.
std::string random_multipart_boundary();

class MultipartForm {
 public:
  // A fresh random boundary; each attempt of a request makes its own form.
  MultipartForm();
  // A given boundary (1 to 70 bytes of RFC 2046's bchars, not ending in a
  // blank); an unfit one is refused when the body is written.
  explicit MultipartForm(std::string boundary);

  // A part without a file name or content type.
  MultipartForm& text(std::string name, std::string value);
  // A part with a file name and, when given, its own Content-Type. A content
  // type that is no media type is refused when the body is written.
  MultipartForm& file(std::string name, std::string file_name, std::string data,
                      std::optional<std::string> content_type = std::nullopt);

  const std::string& boundary() const noexcept { return boundary_; }
  // "multipart/form-data; boundary=...", for the request's Content-Type.
  std::string content_type() const;
  // The exact byte length of body().
  std::uint64_t content_length() const;
  // The whole body, or why it cannot be written ("invalid boundary",
  // "invalid media type: ..."). Parts stay as they are, so it can be called
  // again.
  std::expected<std::string, std::string> body() const&;
  // The same, moving each part's data out of the form.
  std::expected<std::string, std::string> body() &&;

 private:
  struct Part {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string data;
  };
  std::string head_of(const Part& part) const;
  std::optional<std::string> refusal() const;
  template <class Self>
  static std::expected<std::string, std::string> write(Self&& self);

  std::string boundary_;
  std::vector<Part> parts_;
};

}  // namespace cloud::http
