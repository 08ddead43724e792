// Which failed create or delete requests leave open whether the server acted
// (a time-out can only be met here: the storage client sets no time limit
// that a loopback test could run into), and the main-head check.
#include <gtest/gtest.h>

#include <string>

#include "artifact_storage/filesystem_operations.h"

namespace {

using cloud::sdk::ClientError;
namespace http = cloud::http;

http::Error transport(http::Error::Kind kind) { return http::Error{kind, "error sending request", {}}; }

TEST(FilesystemOperations, AmbiguousFailures) {
  struct Case {
    const char* name;
    ClientError error;
    bool ambiguous;
  };
  const Case cases[] = {
      {"time-out", ClientError::http(transport(http::Error::Kind::Timeout)), true},
      {"time-out in the middleware", ClientError::middleware(transport(http::Error::Kind::Timeout)),
       true},
      {"connection failure", ClientError::http(transport(http::Error::Kind::Connect)), false},
      {"other transport error", ClientError::middleware(transport(http::Error::Kind::Other)), false},
      {"500", ClientError::server(500, "boom"), true},
      {"599", ClientError::server(599, ""), true},
      {"503", ClientError::server(503, "busy"), true},
      {"409", ClientError::server(409, "exists"), false},
      {"404", ClientError::server(404, "gone"), false},
      {"600", ClientError::server(600, ""), false},
      {"401", ClientError::unauthorized("no"), false},
      {"client", ClientError::client("bad name"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cloud::sdk::is_ambiguous_failure(c.error), c.ambiguous) << c.name;
}

TEST(FilesystemOperations, MainHeadNames) {
  for (const char* ok : {"", "main", "refs/heads/main"})
    EXPECT_TRUE(cloud::sdk::check_native_main_head(ok, "m")) << ok;
  for (const char* bad : {"MAIN", " main", "main ", "refs/heads/main/", "HEAD", "dev", "refs/main"}) {
    auto r = cloud::sdk::check_native_main_head(bad, "writes must target the main head");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "Client error: writes must target the main head");
  }
}

}  // namespace
