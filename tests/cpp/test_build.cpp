#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

namespace cloud::http {
extern const char kRootCertificatesPem[];
extern const std::size_t kRootCertificatesPemSize;
extern const int kRootCertificateCount;
}  // namespace cloud::http

// The embedded bundle must be the whole system bundle, not a truncated copy.
TEST(EmbeddedRoots, HoldsEveryCertificateOfTheBundle) {
  std::string_view pem(cloud::http::kRootCertificatesPem, cloud::http::kRootCertificatesPemSize);
  EXPECT_GT(cloud::http::kRootCertificateCount, 100);
  std::size_t count = 0;
  for (auto pos = pem.find("-----END CERTIFICATE-----"); pos != std::string_view::npos;
       pos = pem.find("-----END CERTIFICATE-----", pos + 1))
    ++count;
  EXPECT_EQ(count, static_cast<std::size_t>(cloud::http::kRootCertificateCount));
}
