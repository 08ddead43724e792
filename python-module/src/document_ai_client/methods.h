#pragma once
// Bodies of CloudDocumentAIClient's network methods (blocking only).
#include <Python.h>

#include "bridge/args.h"
#include "core/http_transport.h"

namespace cloud::py {

// The native state of a CloudDocumentAIClient.
struct DocumentAiClientState {
  sdk::HttpTransport transport;
};

namespace document_ai_methods {

PyObject* request_json(PyObject* self, const Bound& args);
PyObject* upload_file_json(PyObject* self, const Bound& args);
PyObject* parse_events_json(PyObject* self, const Bound& args);

}  // namespace document_ai_methods
}  // namespace cloud::py
