// How the engine's transfers apply the TLS policy (tls_policy.h). Private to
// foundation/http.
#pragma once

#include <curl/curl.h>

namespace cloud::http::detail {

// Sets the TLS options of a fresh transfer, its https proxy's included: the
// embedded roots as the only trust, the policy on every TLS context, each end
// held to its own name, and the lane's watch of the records.
void set_tls_options(CURL* easy);

}  // namespace cloud::http::detail
