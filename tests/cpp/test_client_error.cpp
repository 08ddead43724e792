/*
 * Checks the texts and the classification of ClientError. One table drives a parameterized suite
 * that compares the short display() of an error with its full_text(), which also carries the
 * causes. A second table, kept in the numeric order of ErrorVariant, reads back the variant, the
 * server status and the timeout and connect flags. The remaining tests look at the raw message and
 * http accessors and at the lookup from status code to phrase. Small builders at the top make the
 * http and json inputs that these tables share.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/client_error.h"
#include "foundation/text/reason_phrase.h"

namespace {

using cloud::sdk::ApplicationError;
using cloud::sdk::BuildError;
using cloud::sdk::ClientError;
using cloud::sdk::ErrorVariant;
using cloud::sdk::IoError;
using cloud::sdk::SecretError;
namespace http = cloud::http;
namespace json = cloud::json;

// The causes run from the outermost to the deepest, and full_text() joins them to the message with
// ": " in that order. The expected strings of http_with_causes, middleware_http, application_http
// and secret_http spell out the whole chain, so a word changed here must change there too.
http::Error connect_error() {
  return http::Error{http::Error::Kind::Connect,
                     "error sending request",
                     {"client error (Connect)", "tcp connect error", "Connection refused (os error 111)"}};
}

json::Error json_error(std::string message, std::size_t line, std::size_t column) {
  json::Error e;
  e.message = std::move(message);
  e.line = line;
  e.column = column;
  return e;
}

// Segments go from the outermost value inwards: key "sandboxes", index 2, key "resources", unknown
// prints as `sandboxes[2].resources.?`.
json::Path path_of(std::vector<json::PathSegment> segments) {
  json::Path p;
  p.segments = std::move(segments);
  return p;
}
// A key stands bare at the start of a path and after a dot elsewhere, as in `[0].id`. Only the
// member that matches the kind is filled in here and in the next two builders.
json::PathSegment key(std::string k) {
  json::PathSegment s;
  s.kind = json::PathSegment::Kind::Key;
  s.key = std::move(k);
  return s;
}
// An index prints in brackets and takes no dot before it, so it can also open a path, as `[0]`
// does.
json::PathSegment index(std::size_t i) {
  json::PathSegment s;
  s.kind = json::PathSegment::Kind::Index;
  s.index = i;
  return s;
}
// Prints as `?` beside known segments. A path made of nothing but unknown segments adds no prefix,
// just like an empty path.
json::PathSegment unknown() {
  json::PathSegment s;
  s.kind = json::PathSegment::Kind::Unknown;
  return s;
}

// The name becomes part of the gtest name, so it must be unique in the table and hold only
// letters, digits and underscores. The two texts differ only where a cause adds something to the
// full one.
struct TextCase {
  const char* name;
  ClientError error;
  std::string display;
  std::string full;
};

class ClientErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ClientErrorText, DisplayAndFullText) {
  const auto& c = GetParam();
  EXPECT_EQ(c.error.display(), c.display);
  EXPECT_EQ(c.error.full_text(), c.full);
}

// Rows are grouped by the factory that builds the error. To add one, give both texts in full, even
// when they are equal, because that equality is itself the check that nothing is appended.
std::vector<TextCase> text_cases() {
  const auto missing = json_error("missing field `sandbox_id`", 1, 2);
  // In cause_skip_rule the text ends in "eof", so the first cause is dropped, the empty one is
  // passed over and only ": deep" is added. middleware_own drops its empty first cause in the same
  // way and goes on to "limit hit". The io_errno row relies on the platform's own number and
  // wording for ENOENT, here 2.
  return {
      {"unauthorized_empty", ClientError::unauthorized(""), "Authentication failed: ",
       "Authentication failed: "},
      {"forbidden", ClientError::forbidden("nope"), "Authorization failed: nope",
       "Authorization failed: nope"},
      {"server_404", ClientError::server(404, "gone"), "Server error: 404 Not Found - gone",
       "Server error: 404 Not Found - gone"},
      {"server_503", ClientError::server(503, "Server error"),
       "Server error: 503 Service Unavailable - Server error",
       "Server error: 503 Service Unavailable - Server error"},
      {"server_599_unknown", ClientError::server(599, "x"),
       "Server error: 599 <unknown status code> - x", "Server error: 599 <unknown status code> - x"},
      {"client", ClientError::client("bad name"), "Client error: bad name", "Client error: bad name"},
      {"event_source", ClientError::event_source("Transport error: cut"),
       "EventSource error: Transport error: cut", "EventSource error: Transport error: cut"},
      {"invalid_header", ClientError::invalid_header_value("failed to parse header value"),
       "Invalid header value: failed to parse header value",
       "Invalid header value: failed to parse header value"},
      {"http_with_causes", ClientError::http(connect_error()), "error sending request",
       "error sending request: client error (Connect): tcp connect error: Connection refused (os "
       "error 111)"},
      {"middleware_http", ClientError::middleware(connect_error()), "error sending request",
       "error sending request: client error (Connect): tcp connect error: Connection refused (os "
       "error 111)"},
      {"middleware_own", ClientError::middleware_own("quota middleware", {"", "limit hit"}),
       "quota middleware", "quota middleware: limit hit"},
      // A cause the text already ends with is not repeated; an empty one adds nothing.
      {"cause_skip_rule",
       ClientError::http(http::Error{http::Error::Kind::Other, "read failed: eof", {"eof", "", "deep"}}),
       "read failed: eof", "read failed: eof: deep"},
      {"json_no_line", ClientError::json(json_error("key must be a string", 0, 0)),
       "key must be a string", "key must be a string"},
      {"json_line", ClientError::json(json_error("expected value", 3, 7)),
       "expected value at line 3 column 7", "expected value at line 3 column 7"},
      {"json_at_path_empty", ClientError::json_at_path({}, missing),
       "missing field `sandbox_id` at line 1 column 2", "missing field `sandbox_id` at line 1 column 2"},
      {"json_at_path_unknown_only", ClientError::json_at_path(path_of({unknown(), unknown()}), missing),
       "missing field `sandbox_id` at line 1 column 2", "missing field `sandbox_id` at line 1 column 2"},
      {"json_at_path",
       ClientError::json_at_path(path_of({key("sandboxes"), index(2), key("resources"), unknown()}),
                                 json_error("invalid type: string \"x\", expected u64", 1, 40)),
       "sandboxes[2].resources.?: invalid type: string \"x\", expected u64 at line 1 column 40",
       "sandboxes[2].resources.?: invalid type: string \"x\", expected u64 at line 1 column 40"},
      {"json_at_path_leading_index", ClientError::json_at_path(path_of({index(0), key("id")}), missing),
       "[0].id: missing field `sandbox_id` at line 1 column 2",
       "[0].id: missing field `sandbox_id` at line 1 column 2"},
      {"io_errno", ClientError::io(IoError::from_errno(ENOENT)),
       "No such file or directory (os error 2)", "No such file or directory (os error 2)"},
      {"io_custom_wrapping", ClientError::io(IoError::custom("upload source failed", {"disk gone"})),
       "upload source failed", "upload source failed: disk gone"},
      {"application_not_found",
       ClientError::application(ApplicationError::application_not_found("app")),
       "Application not found: app", "Application not found: app"},
      // A group's Http shows the engine's text once, then the deeper causes.
      {"application_http", ClientError::application(ApplicationError::http(connect_error())),
       "HTTP request failed: error sending request",
       "HTTP request failed: error sending request: client error (Connect): tcp connect error: "
       "Connection refused (os error 111)"},
      {"application_json",
       ClientError::application(ApplicationError::json(json_error("expected value", 1, 1))),
       "JSON error: expected value at line 1 column 1", "JSON error: expected value at line 1 column 1"},
      {"build_failed", ClientError::build(BuildError::build_failed("b1", "oom")),
       "Build failed: b1 - oom", "Build failed: b1 - oom"},
      {"build_not_found", ClientError::build(BuildError::build_not_found("b2")),
       "Build not found: b2", "Build not found: b2"},
      {"build_timed_out", ClientError::build(BuildError::build_timed_out(7)),
       "Build timed out after 7 attempts", "Build timed out after 7 attempts"},
      {"build_invalid_request",
       ClientError::build(BuildError::invalid_build_request("duplicate image context part name 'a'")),
       "Invalid build request: duplicate image context part name 'a'",
       "Invalid build request: duplicate image context part name 'a'"},
      {"secret_not_found", ClientError::secret(SecretError::secret_not_found("s")),
       "Secret not found: s", "Secret not found: s"},
      {"secret_org", ClientError::secret(SecretError::organization_not_found("o")),
       "Organization not found: o", "Organization not found: o"},
      {"secret_http", ClientError::secret(SecretError::http(connect_error())),
       "HTTP request failed: error sending request",
       "HTTP request failed: error sending request: client error (Connect): tcp connect error: "
       "Connection refused (os error 111)"},
  };
}

// The generator keeps its own copy of the rows, so the vector returned by text_cases() may be a
// temporary. The lambda replaces the default numeric suffix, which makes a failure read as
// `All/ClientErrorText.DisplayAndFullText/server_404`.
INSTANTIATE_TEST_SUITE_P(All, ClientErrorText, ::testing::ValuesIn(text_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientErrorClassification, VariantOrderAndReads) {
  // The status is optional because only the Server row carries one; an empty optional equals
  // another empty one, so the other rows check that no status is reported.
  struct Case {
    ClientError error;
    ErrorVariant variant;
    std::optional<std::uint16_t> status;
    bool timeout;
    bool connect;
  };
  // It has no causes, so the timeout flag has to come from the error itself and not from a nested
  // text.
  const http::Error timeout{http::Error::Kind::Timeout, "operation timed out", {}};
  // The position of a row is part of the test: a new variant needs its row at the same place as
  // its value in the enum. The JsonAtPath row has an empty path on purpose, since it keeps its own
  // variant even though its text matches that of plain Json.
  const std::vector<Case> cases = {
      {ClientError::application(ApplicationError::request_not_found("r")), ErrorVariant::Application,
       {}, false, false},
      {ClientError::unauthorized("u"), ErrorVariant::Unauthorized, {}, false, false},
      {ClientError::forbidden("f"), ErrorVariant::Forbidden, {}, false, false},
      {ClientError::http(timeout), ErrorVariant::Http, {}, true, false},
      {ClientError::middleware(connect_error()), ErrorVariant::Middleware, {}, false, true},
      {ClientError::build(BuildError::build_timed_out(1)), ErrorVariant::Build, {}, false, false},
      {ClientError::invalid_header_value("h"), ErrorVariant::InvalidHeaderValue, {}, false, false},
      {ClientError::client("c"), ErrorVariant::Client, {}, false, false},
      {ClientError::io(IoError::from_errno(EACCES)), ErrorVariant::Io, {}, false, false},
      {ClientError::json(json_error("x", 0, 0)), ErrorVariant::Json, {}, false, false},
      {ClientError::json_at_path({}, json_error("x", 0, 0)), ErrorVariant::JsonAtPath, {}, false, false},
      {ClientError::secret(SecretError::invalid_secret_data("d")), ErrorVariant::Secret, {}, false, false},
      {ClientError::server(502, "b"), ErrorVariant::Server, 502, false, false},
      {ClientError::event_source("e"), ErrorVariant::EventSource, {}, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Names the expected variant in each failure message, as the loop would otherwise not tell
    // which row broke.
    SCOPED_TRACE(std::string(cloud::sdk::variant_name(c.variant)));
    // Pins the numeric values as well as the names: Application is 0, Http is 3 and EventSource is
    // 13. Reordering the enum fails here even if each factory still sets the right variant.
    EXPECT_EQ(static_cast<std::size_t>(c.error.variant()), i);
    EXPECT_EQ(c.error.variant(), c.variant);
    EXPECT_EQ(c.error.server_status(), c.status);
    EXPECT_EQ(c.error.is_timeout(), c.timeout);
    EXPECT_EQ(c.error.is_connect(), c.connect);
  }
}

// message() gives the bare text without the "Authentication failed: " kind of prefix. An empty
// text still yields a non-null pointer, while an Http error yields null, so callers must test the
// pointer and not the length. The temporary errors live until the comparison ends, which keeps a
// pointer into them valid while it is read.
TEST(ClientErrorClassification, MessageTextsWithoutPrefix) {
  EXPECT_EQ(*ClientError::unauthorized("body").message(), "body");
  EXPECT_EQ(*ClientError::forbidden("").message(), "");
  EXPECT_EQ(*ClientError::server(418, "teapot").message(), "teapot");
  EXPECT_EQ(ClientError::http(connect_error()).message(), nullptr);
  ASSERT_NE(ClientError::middleware(connect_error()).http_error(), nullptr);
  // The two ways to build a Middleware error share one variant but differ here: without an http
  // error inside, http_error() is null and is_connect() is false.
  EXPECT_EQ(ClientError::middleware_own("x").http_error(), nullptr);
  EXPECT_EQ(ClientError::middleware_own("x").variant(), ErrorVariant::Middleware);
  EXPECT_FALSE(ClientError::middleware_own("x").is_connect());
}

TEST(ReasonPhrase, CanonicalAndUnknown) {
  struct Case {
    std::uint16_t code;
    std::string_view phrase;
  };
  // The last four rows share one fallback text: 0 and 600 lie outside the range of status codes,
  // while 299 and 599 lie inside it but have no phrase.
  for (const auto& c : std::vector<Case>{{200, "OK"},
                                         {401, "Unauthorized"},
                                         {404, "Not Found"},
                                         {418, "I'm a teapot"},
                                         {429, "Too Many Requests"},
                                         {500, "Internal Server Error"},
                                         {502, "Bad Gateway"},
                                         {503, "Service Unavailable"},
                                         {504, "Gateway Timeout"},
                                         {0, "<unknown status code>"},
                                         {299, "<unknown status code>"},
                                         {599, "<unknown status code>"},
                                         {600, "<unknown status code>"}}) {
    EXPECT_EQ(cloud::text::reason_phrase(c.code), c.phrase) << c.code;
  }
}

}  // namespace
