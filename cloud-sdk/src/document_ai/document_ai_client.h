#pragma once
// The client of the document AI service. Every operation makes exactly one
// HTTP exchange against the transport's base URL (the caller's API URL, which
// should end with "/"); retrying is the caller's. Generic requests and
// uploads hand back any answer whole; the parse stream fails on a non-2xx
// answer before reading any event.

#include <optional>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/client_error.h"
#include "document_ai/document_ai_records.h"
#include "foundation/json/value.h"
#include "foundation/runtime/runtime.h"
#include "core/http_transport.h"

namespace cloud::sdk {

// A received answer, whole: headers whose value holds only tab and bytes 32
// to 126 are kept under their lower-case name, a later one replacing an
// earlier one; the body is read to its end (a failure is the Http variant).
rt::awaitable<Result<DocumentAIResponse>> collect_document_ai_response(Response response);

// `method` is an HTTP method token already checked by the caller; every
// leading "/" of `path` is removed and the rest is appended unchanged. A
// present `body` (JSON null included) is sent as compact JSON.
rt::awaitable<Result<std::string>> document_ai_request(HttpTransport transport, std::string method,
                                                       std::string path,
                                                       std::optional<json::Value> body);

// PUT "files" with a multipart form of one part: name "file", the file name
// escaped by the form-data rule, no content type of its own, and a fresh
// random boundary. Any answer is handed back whole.
rt::awaitable<Result<std::string>> document_ai_upload_file(HttpTransport transport,
                                                           std::string file_name,
                                                           std::string content);

// GET "parse/{id}" as an event stream, the id filling one percent-encoded
// segment. Any non-2xx answer is Server {status, body text} ("request failed"
// when the body cannot be read); a stream that fails part-way is EventSource
// and the events read before it are dropped. One JSON text per event.
rt::awaitable<Result<std::vector<std::string>>> document_ai_parse_events(HttpTransport transport,
                                                                         std::string parse_id);

}  // namespace cloud::sdk
