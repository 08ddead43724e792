/*
 * Pins the bytes that MultipartForm writes and the input it refuses. Parts are added by chained
 * file and text calls, then body() gives either the whole body or an error, so a bad boundary or
 * media type comes out there and not when the part is added. The content type and the announced
 * length are checked beside that body, since a sender states them apart from it. The escaping and
 * media type rules are also called on their own, without a form around them.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/http/multipart.h"

namespace {

using cloud::http::MultipartForm;
using namespace std::string_literals;

TEST(Multipart, BodyBytesWithAndWithoutFileNameAndContentType) {
  MultipartForm form("b0undary");
  form.file("code", "code.zip", "PK\x03\x04\r\n--b0undary"s)
      .text("flag", "true")
      .file("in", "in.json", "{}", "application/json; charset=utf-8");
  auto body = form.body();
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body,
            "--b0undary\r\n"
            "Content-Disposition: form-data; name=\"code\"; filename=\"code.zip\"\r\n"
            "\r\n"
            "PK\x03\x04\r\n--b0undary\r\n"
            "--b0undary\r\n"
            "Content-Disposition: form-data; name=\"flag\"\r\n"
            "\r\n"
            "true\r\n"
            "--b0undary\r\n"
            "Content-Disposition: form-data; name=\"in\"; filename=\"in.json\"\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "\r\n"
            "{}\r\n"
            "--b0undary--\r\n"s);
  EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=b0undary");
  // Written again, or consumed, the form gives the same bytes.
  EXPECT_EQ(form.body(), body);
  // The consuming call comes last, because the form is moved from here and its parts can no longer
  // be relied on.
  EXPECT_EQ(std::move(form).body(), body);
}

TEST(Multipart, AnnouncedLengthIsTheBodyLength) {
  std::vector<MultipartForm> forms;
  forms.emplace_back("x");
  forms.emplace_back();
  forms.back().file("", "", "");
  forms.emplace_back();
  // Escaping makes a name longer, so a length counted from the raw names would fall short: a"b
  // grows from 3 to 5 bytes and CR LF from 2 to 6.
  forms.back().text("a\"b", std::string(100000, 'z')).file("\r\n", "\xc3\xa9.bin", "\0\0"s, "a/b");
  for (const auto& form : forms) {
    auto body = form.body();
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(form.content_length(), body->size());
  }
}

TEST(Multipart, NamesAndFileNamesAreEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b", "a%22b"},
      {"cr\rlf\n", "cr%0Dlf%0A"},
      {"\r\n\r\n", "%0D%0A%0D%0A"},
      {"back\\slash %22 \xc3\xa9 ;=", "back\\slash %22 \xc3\xa9 ;="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud::http::escape_form_data_name(c.in), c.out) << c.in;
    MultipartForm form("B");
    form.file(c.in, c.in, "");
    auto body = form.body();
    ASSERT_TRUE(body);
    EXPECT_NE(body->find("name=\"" + c.out + "\"; filename=\"" + c.out + "\"\r\n"),
              std::string::npos)
        << *body;
  }
}

TEST(Multipart, FreshBoundariesCarry128RandomBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    MultipartForm form;
    const std::string& b = form.boundary();
    // This check has to stop the test, because with fewer than 32 characters the b.size() - 32
    // below would wrap around to a huge position.
    ASSERT_GE(b.size(), 32u);
    ASSERT_LE(b.size(), 70u);
    // The random tail: 32 hex digits.
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef", b.size() - 32), std::string::npos) << b;
    EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=" + b);
    EXPECT_TRUE(form.body());
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Multipart, BoundaryWithNonTokenBytesIsQuotedInTheContentType) {
  MultipartForm form("a b:c");
  // A space and a colon are not token characters in a header parameter, so the value has to stand
  // in quotes.
  EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=\"a b:c\"");
  EXPECT_TRUE(form.body());
}

TEST(Multipart, UnfitBoundaryOrContentTypeIsRefused) {
  // 71 characters is one more than the longest boundary allowed, 70.
  for (std::string b : {""s, "ends in blank "s, std::string(71, 'a'), "quote\""s, "semi;colon"s,
                        "new\nline"s}) {
    auto body = MultipartForm(b).body();
    ASSERT_FALSE(body) << b;
    EXPECT_EQ(body.error(), "invalid boundary");
  }
  MultipartForm form("ok");
  form.text("a", "1").file("f", "f", "x", "not a media type");
  // The list is evaluated from left to right, so the plain call has its answer before the form is
  // moved from.
  for (auto body : {form.body(), std::move(form).body()}) {
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), "invalid media type: not a media type");
  }
}

TEST(Multipart, MediaTypes) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"application/json", true},
      {"text/plain;charset=utf-8", true},
      {"text/plain ; charset=\"utf-8\" ;\tq=1", true},
      {"a/b; x=\"quoted \\\" pair\"", true},
      {"application/vnd.api+json", true},
      {"a/b;", true},
      {"", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"text/plain charset=utf-8", false},
      {"text/plain; charset", false},
      {"text/plain; charset=", false},
      {"text/plain; charset=\"open", false},
      {" text/plain", false},
      {"text /plain", false},
      {"text/plain\r\nX: y", false},
      {"a/b; x=\"ctl\x01\"", false},
      {"\xc3\xa9/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::http::is_media_type(c.text), c.ok) << c.text;
}

}  // namespace
