#include "credentials/bearer_header.h"

#include "foundation/text/secret_text.h"

namespace cloud::agent {

void add_bearer_authorization(http::Headers& headers, std::string_view token) {
  std::string value;
  value.reserve(7 + token.size());
  value.append("Bearer ").append(token);
  headers.emplace_back("Authorization", std::move(value));
  text::wipe(value);  // a short value stays in its own buffer when moved
}

}  // namespace cloud::agent
