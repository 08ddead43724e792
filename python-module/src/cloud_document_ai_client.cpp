// CloudDocumentAIClient: the document AI service client class.
#include <memory>
#include <string>

#include "bridge/classes.h"

namespace cloud::py {
namespace {

// State behind one client object: two owned strings taken from the constructor arguments, with no
// connection or handle among them.
struct DocumentAiClientArgs {
  std::string api_url, api_key;
};

// Converts the arguments by position, 0 then 1, and stops at the first failure, so a call with
// both arguments bad reports api_url. Nothing is sent or validated against the service here.
std::expected<NativeState, Raised> construct(const Bound& a) {
  auto s = std::make_unique<DocumentAiClientArgs>();
  auto api_url = to_text(a[0], "api_url");
  if (!api_url) return std::unexpected(api_url.error());
  s->api_url = std::move(*api_url);
  auto api_key = to_text(a[1], "api_key");
  if (!api_key) return std::unexpected(api_key.error());
  s->api_key = std::move(*api_key);
  return NativeState::of(std::move(s));
}

// Ignores self and its arguments and returns None: the state holds only strings, so there is
// nothing to shut down and repeated calls are harmless.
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
        false, nullptr},
    {"upload_file_json",
        "upload_file_json($self, file_name, content)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"parse_events_json",
        "parse_events_json($self, parse_id)\n"
        "--\n"
        "\n",
        false, nullptr},
};

// The signature's argument order must match the indices construct reads.
constexpr ClassInfo kInfo{"CloudDocumentAIClient", "CloudDocumentAIClient(api_url, api_key)\n--\n\n",
                          ExcType::DocumentAi, &construct, kMethods, {}};

}  // namespace

// The unnamed namespace hides kInfo, so this function is the way out to the class's type object.
PyObject* cloud_document_ai_client_type() { return ClassGlue<kInfo>::type(); }

}  // namespace cloud::py
