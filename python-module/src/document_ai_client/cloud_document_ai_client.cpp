// CloudDocumentAIClient: the document AI service client class.
#include <memory>
#include <string>

#include "bridge/classes.h"
#include "bridge/client_options.h"
#include "document_ai_client/methods.h"
#include "core/http_transport.h"

namespace cloud::py {
// Named apart: the classes' files share a compiler run (cmake/sources.cmake).
namespace document_ai_client_class {
namespace {

// The API URL is kept as given: requests join their paths to it as text, and
// a join that would leave its origin is refused when the request is built.
std::expected<NativeState, Raised> construct(const Bound& a) {
  auto api_url = to_text(a[0], "api_url");
  if (!api_url) return std::unexpected(api_url.error());
  auto api_key = to_secret(a[1], "api_key");
  if (!api_key) return std::unexpected(api_key.error());
  // No scope, no user agent of its own, no time-out; redirects are followed.
  auto transport = open_transport(sdk::HttpTransportConfig(std::move(*api_url)).with_api_key(api_key->view()),
                                  ExcType::DocumentAi);
  if (!transport) return std::unexpected(transport.error());
  return NativeState::of(
      std::make_unique<DocumentAiClientState>(DocumentAiClientState{std::move(*transport)}));
}

PyObject* close(PyObject*, const Bound&) { Py_RETURN_NONE; }

// Method table, in the class's published order; a null body raises the
// class's "not implemented yet" error.
constexpr MethodRow kMethods[] = {
    {"close",
        "close($self)\n"
        "--\n"
        "\n",
        true, &close},
    {"request_json",
        "request_json($self, method, path, body_json=None)\n"
        "--\n"
        "\n",
        false, &document_ai_methods::request_json},
    {"upload_file_json",
        "upload_file_json($self, file_name, content)\n"
        "--\n"
        "\n",
        false, &document_ai_methods::upload_file_json},
    {"parse_events_json",
        "parse_events_json($self, parse_id)\n"
        "--\n"
        "\n",
        false, &document_ai_methods::parse_events_json},
};

constexpr ClassInfo kInfo{"CloudDocumentAIClient", "CloudDocumentAIClient(api_url, api_key)\n--\n\n",
                          ExcType::DocumentAi, &construct, kMethods, {}};

}  // namespace
}  // namespace document_ai_client_class

PyObject* cloud_document_ai_client_type() { return ClassGlue<document_ai_client_class::kInfo>::type(); }

}  // namespace cloud::py
