// The network methods of CloudDocumentAIClient. Each body converts and checks
// its arguments with the GIL held, then declares one attempt over the document
// AI client and hands it to the blocking call path with its retry loop.
#include "document_ai_client/methods.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/classes.h"
#include "bridge/results.h"
#include "bridge/sdk_paths.h"
#include "document_ai/document_ai_client.h"
#include "foundation/http/http_client.h"
#include "foundation/json/reader.h"
#include "sandboxes/sandbox_readers.h"

namespace cloud::py::document_ai_methods {
namespace {

const sdk::HttpTransport& transport_of(PyObject* self) {
  return state_of<DocumentAiClientState>(self).transport;
}

PyObject* usage(std::string message) {
  return raise(LazyError{ExcType::DocumentAi, usage_error(std::move(message))});
}

PyObject* to_py_text(std::string s) { return py_str(s); }
PyObject* to_py_texts(std::vector<std::string> v) { return py_str_list(v); }

}  // namespace

PyObject* request_json(PyObject* self, const Bound& a) {
  auto method = to_text(a[0], "method");
  if (!method) return nullptr;
  auto path = to_text(a[1], "path");
  if (!path) return nullptr;
  auto body_text = to_optional_text(a[2], "body_json");
  if (!body_text) return nullptr;
  // An HTTP method is a token, sent exactly as written (so "get" is an
  // extension method, not GET).
  if (!http::is_valid_header_name(*method))
    return usage("invalid HTTP method `" + *method + "`: invalid HTTP method");
  std::optional<json::Value> body;
  if (*body_text) {
    auto parsed = json::parse(**body_text, json::ObjectOrder::Sorted);
    if (!parsed) return usage(sdk::invalid_payload_message(parsed.error()));
    body = std::move(*parsed);
  }
  return sdk_blocking_call(
      ExcType::DocumentAi, sdk::kDocumentAiBudget,
      [transport = transport_of(self), method = std::move(*method), path = std::move(*path),
       body = std::move(body)] { return sdk::document_ai_request(transport, method, path, body); },
      &to_py_text);
}

PyObject* upload_file_json(PyObject* self, const Bound& a) {
  auto file_name = to_text(a[0], "file_name");
  if (!file_name) return nullptr;
  auto bytes = to_bytes(a[1], "content");
  if (!bytes) return nullptr;
  // Each attempt sends the whole content again from its own copy.
  std::string content(bytes->begin(), bytes->end());
  std::vector<std::uint8_t>().swap(*bytes);
  return sdk_blocking_call(
      ExcType::DocumentAi, sdk::kDocumentAiBudget,
      [transport = transport_of(self), file_name = std::move(*file_name),
       content = std::move(content)] {
        return sdk::document_ai_upload_file(transport, file_name, content);
      },
      &to_py_text);
}

PyObject* parse_events_json(PyObject* self, const Bound& a) {
  auto id = to_text(a[0], "parse_id");
  if (!id) return nullptr;
  return sdk_blocking_call(
      ExcType::DocumentAi, sdk::kDocumentAiParseBudget,
      [transport = transport_of(self), id = std::move(*id)] {
        return sdk::document_ai_parse_events(transport, id);
      },
      &to_py_texts);
}

}  // namespace cloud::py::document_ai_methods
