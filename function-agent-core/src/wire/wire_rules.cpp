/*
 * Builds the default content type and tests for it by exact, case-sensitive comparison.
 */
#include "wire/wire_rules.h"

namespace cloud::agent {

std::string default_content_type() { return std::string(kDefaultContentType); }

bool is_default_content_type(const std::string& content_type) {
  return content_type == kDefaultContentType;
}

}  // namespace cloud::agent
