#pragma once
// The options the clients' constructors share (credential, scope pair, user
// agent, request time-out): converted with one set of texts and defaults for
// every class, and set on the client's transport.
#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>

#include "bridge/args.h"
#include "bridge/error_map.h"
#include "foundation/text/secret_text.h"
#include "core/http_transport.h"

namespace cloud::py {

struct ClientOptions {
  std::optional<text::SecretText> api_key;
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;
  // The class's own optional text before user_agent (namespace,
  // routing_hint), when it takes one.
  std::optional<std::string> extra;
  std::optional<std::string> user_agent;
};

// Converts api_key at `first`, then organization_id, project_id, the text
// named `extra` when the class takes one, and user_agent, in parameter order:
// the first bad argument is the one reported.
Conv<ClientOptions> to_client_options(const Bound& a, std::size_t first, const char* extra = nullptr);

// The leading arguments of the two platform API clients: api_url, then the
// options with namespace as the class's own text.
struct ApiClientArgs {
  std::string api_url;
  ClientOptions options;
};
Conv<ApiClientArgs> to_api_client_args(const Bound& a);

// request_timeout_sec at `i` as a float; nothing when omitted or None. Its
// range is checked apart, as some classes resolve an endpoint in between.
Conv<std::optional<double>> to_request_timeout_sec(const Bound& a, std::size_t i);
// The range check of request_timeout_sec, raised as the sandbox usage error.
Conv<std::optional<Seconds>> check_request_timeout_sec(const std::optional<double>& secs);
std::optional<sdk::RequestTimeout> to_request_timeout(const std::optional<Seconds>& s);

// `config` with the given options set; the scope goes out only as a pair,
// one of the two alone is dropped.
sdk::HttpTransportConfig with_client_options(sdk::HttpTransportConfig config, const ClientOptions& o,
                                             const std::optional<Seconds>& timeout = std::nullopt);

// The transport of `config`, or its error raised as `type`'s exception.
Conv<sdk::HttpTransport> open_transport(sdk::HttpTransportConfig config, ExcType type);

}  // namespace cloud::py
