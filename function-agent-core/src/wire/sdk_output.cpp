/*
 * Parses one submitted message into an SdkOutput, reducing a JSON error to its text.
 */
#include "wire/sdk_output.h"

namespace cloud::agent {

std::expected<SdkOutput, std::string> deserialize_sdk_output(std::string_view text) {
  auto read = json::read<SdkOutput>(text);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

}  // namespace cloud::agent
