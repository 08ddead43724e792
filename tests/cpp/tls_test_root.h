// Whether this test program trusts the committed test root (test_tls_root
// and the TLS programs of the thread-sanitizer tree link it in).
#pragma once

#include "test_paths.h"

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace cloud::http {
extern const char kRootCertificatesPem[];
}  // namespace cloud::http

namespace cloud::testing {

inline bool embeds_test_root() {
  std::ifstream in(std::string(CLOUD_SDK_SOURCE_DIR) + "/tests/data/tls/ca.pem", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string pem = s.str();
  const auto begin = pem.find('\n');
  const auto end = pem.find("-----END");
  if (begin == std::string::npos || end == std::string::npos) return false;
  return std::string_view(cloud::http::kRootCertificatesPem).find(pem.substr(begin + 1, end - begin - 1)) !=
         std::string_view::npos;
}

}  // namespace cloud::testing
