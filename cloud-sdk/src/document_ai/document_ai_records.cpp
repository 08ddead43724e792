/*
 * Tells the JSON writer how the two records are laid out, then serialises them through
 * json::to_string. The Record specialisations come first because they must be declared before the
 * calls that would instantiate them.
 */
#include "document_ai/document_ai_records.h"

#include <tuple>

#include "foundation/json/record.h"

namespace cloud::json {

template <>
struct Record<sdk::DocumentAIResponse> {
  static constexpr std::string_view name = "struct DocumentAIResponse";
  // The strings are the JSON keys that readers see; renaming a C++ member must leave them
  // unchanged.
  static constexpr auto fields = std::tuple{
      json::field<&sdk::DocumentAIResponse::status_code>("status_code"),
      json::field<&sdk::DocumentAIResponse::headers>("headers"),
      json::field<&sdk::DocumentAIResponse::body>("body"),
  };
};

template <>
struct Record<sdk::DocumentAIEvent> {
  static constexpr std::string_view name = "struct DocumentAIEvent";
  static constexpr auto fields = std::tuple{
      json::field<&sdk::DocumentAIEvent::event>("event"),
      json::field<&sdk::DocumentAIEvent::data>("data"),
  };
};

}  // namespace cloud::json

namespace cloud::sdk {

std::string serialize_document_ai_response(const DocumentAIResponse& response) {
  return json::to_string(response);
}

std::string serialize_document_ai_event(const DocumentAIEvent& event) {
  return json::to_string(event);
}

}  // namespace cloud::sdk
