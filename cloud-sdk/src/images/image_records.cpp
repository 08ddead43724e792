/*
 * Gives an operation kind its Dockerfile keyword and writes an application build as JSON through
 * its Record table.
 */
#include "images/image_records.h"

namespace cloud::sdk {

std::string_view display(ImageBuildOperationKind kind) noexcept {
  switch (kind) {
    case ImageBuildOperationKind::COPY: return "COPY";
    case ImageBuildOperationKind::RUN: return "RUN";
    case ImageBuildOperationKind::ADD: return "ADD";
    case ImageBuildOperationKind::ENV: return "ENV";
  }
  // Reached only by a value outside the four enumerators.
  return "";
}

std::string serialize_application_build_response(const ApplicationBuildResponse& build) {
  return json::to_string(build);
}

}  // namespace cloud::sdk
