// The Authorization header that carries a bearer token, added so that no
// copy of the token is left behind in our own memory.
#pragma once

#include <string_view>

#include "foundation/http/http_client.h"

namespace cloud::agent {

// Sized once and built in place (a list of headers would be copied). The one
// copy left is the request's: the engine keeps it, and curl its own header
// lines, until the exchange ends.
void add_bearer_authorization(http::Headers& headers, std::string_view token);

}  // namespace cloud::agent
