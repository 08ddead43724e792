#include "foundation/http/http_client.h"
#include "test_http_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace cloud::http {
extern const char kRootCertificatesPem[];
extern const int kRootCertificateCount;
}  // namespace cloud::http

using namespace cloud;

namespace {
const std::string kTlsDir = CLOUD_SDK_SOURCE_DIR "/tests/data/tls";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// True in the test build configured with the test root as its extra root.
bool embeds_test_root() {
  std::string pem = read_file(kTlsDir + "/ca.pem");
  auto begin = pem.find('\n');
  auto end = pem.find("-----END");
  std::string body = pem.substr(begin + 1, end - begin - 1);
  return std::string_view(http::kRootCertificatesPem).find(body) != std::string_view::npos;
}

cloud::testing::ChildServer& tls_server() {
  static cloud::testing::ChildServer server({CLOUD_SDK_PYTHON, CLOUD_SDK_SOURCE_DIR "/tests/cpp/test_http_tls_server.py"});
  return server;
}
}  // namespace

TEST(HttpTls, OnlyTheEmbeddedRootsAreTrusted) {
  EXPECT_GT(http::kRootCertificateCount, 100);
  // The operating system's own mechanism names the test root; it must not count.
  setenv("SSL_CERT_FILE", (kTlsDir + "/ca.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", kTlsDir.c_str(), 1);
  const std::string url = "https://127.0.0.1:" + std::to_string(tls_server().port()) + "/";
  http::Client client;
  auto h2 = cloud::testing::run(client.send(http::Request("GET", url)));
  if (!embeds_test_root()) {
    ASSERT_FALSE(h2) << "a root the process was only told about through SSL_CERT_FILE was trusted";
    EXPECT_EQ(h2.error().kind, http::Error::Kind::Other) << h2.error().full_text();
    return;
  }
  ASSERT_TRUE(h2) << h2.error().full_text();
  EXPECT_EQ(h2->status, 200);
  EXPECT_EQ(h2->http_version, 20);
  EXPECT_EQ(h2->body, "2");

  http::Request old("GET", url);
  old.http_version = http::HttpVersionPolicy::Http1;
  auto h1 = cloud::testing::run(client.send(std::move(old)));
  ASSERT_TRUE(h1) << h1.error().full_text();
  EXPECT_EQ(h1->http_version, 11);
  EXPECT_EQ(h1->body, "1.1");
}
