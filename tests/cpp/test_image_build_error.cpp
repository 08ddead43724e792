// Texts of sandbox image build errors, wrappers nested.
#include <gtest/gtest.h>

#include <cerrno>

#include "images/build_error.h"

namespace {

using cloud::sdk::ClientError;
using E = cloud::sdk::SandboxImageBuildError;

TEST(SandboxImageBuildError, Texts) {
  struct Case {
    E error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {E::message("m"), "m"},
      {E::invalid_input("bad"), "bad"},
      {E::configuration("scope"), "scope"},
      {E::os(ENOENT), "IO error: No such file or directory (os error 2)"},
      {E::http_request(cloud::http::Error{cloud::http::Error::Kind::Other, "boom", {}}),
       "HTTP request failed: boom"},
      {E::json(cloud::json::Error{"expected value", 0, 0}), "expected value"},
      {E::json(cloud::json::Error{"expected value", 2, 5}), "expected value at line 2 column 5"},
      {E::client(ClientError::client("nope")), "Client error: nope"},
      {E::client(ClientError::server(503, "down")), ClientError::server(503, "down").display()},
      {E::in_builder_sandbox(E::with_diagnostics(E::message("failed"), "hint one\nhint two"), "sb-1",
                             "b-2"),
       "failed\nhint one\nhint two (builder sandbox: sb-1, build: b-2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
  // Equal texts don't prove the kind, so the variant is checked apart.
  EXPECT_EQ(E::message("m").variant(), E::Variant::Message);
  EXPECT_EQ(E::client(ClientError::client("x")).variant(), E::Variant::Client);
}

}  // namespace
