// Trust for every TLS connection of the engine: the embedded roots only.
// Private to foundation/http.
#pragma once

#include <curl/curl.h>

namespace cloud::http::detail {

// CURLOPT_SSL_CTX_FUNCTION: hands the context the one store parsed from the
// embedded bundle, and has its lane watch the connection's records.
CURLcode use_embedded_roots(CURL*, void* ssl_ctx, void*);

}  // namespace cloud::http::detail
