#pragma once
// Records of the document AI service as handed to Python: one whole answer,
// and one event of a parse stream, each as compact JSON text.

#include <cstdint>
#include <map>
#include <string>

namespace cloud::sdk {

struct DocumentAIResponse {
  std::uint16_t status_code = 0;
  // Lower-case name to its last acceptable value; readers must not rely on
  // the order of the written members.
  std::map<std::string, std::string> headers;
  std::string body;  // UTF-8, invalid sequences replaced by U+FFFD
};

struct DocumentAIEvent {
  std::string event;  // "message" when the event named none
  std::string data;
};

// {"status_code":..,"headers":{..},"body":".."}
std::string serialize_document_ai_response(const DocumentAIResponse& response);
// {"event":"..","data":".."}
std::string serialize_document_ai_event(const DocumentAIEvent& event);

}  // namespace cloud::sdk
