// The constructors' shared options (client_options.h).
#include "bridge/client_options.h"

#include <utility>

#include "bridge/errors.h"

namespace cloud::py {

// `texts` and `names` are parallel arrays, so an entry added to one needs its partner at the same
// index in the other, in the order of the Python parameters. Each failed conversion returns at
// once, and the options converted so far are discarded.
Conv<ClientOptions> to_client_options(const Bound& a, std::size_t first, const char* extra) {
  ClientOptions o;
  auto key = to_optional_secret(a[first], "api_key");
  if (!key) return std::unexpected(key.error());
  o.api_key = std::move(*key);
  std::optional<std::string>* texts[] = {&o.organization_id, &o.project_id, &o.extra, &o.user_agent};
  const char* names[] = {"organization_id", "project_id", extra, "user_agent"};
  std::size_t at = first + 1;
  for (std::size_t i = 0; i < 4; ++i) {
    // A class without its own text passes null here, and `at` must not advance: with `first` 1,
    // user_agent is then read from index 4, otherwise from index 5.
    if (names[i] == nullptr) continue;
    auto v = to_optional_text(a[at++], names[i]);
    if (!v) return std::unexpected(v.error());
    *texts[i] = std::move(*v);
  }
  return o;
}

Conv<ApiClientArgs> to_api_client_args(const Bound& a) {
  auto api_url = to_text(a[0], "api_url");
  if (!api_url) return std::unexpected(api_url.error());
  // api_url takes index 0, so api_key is at 1 and namespace at 4.
  auto options = to_client_options(a, 1, "namespace");
  if (!options) return std::unexpected(options.error());
  return ApiClientArgs{std::move(*api_url), std::move(*options)};
}

Conv<std::optional<double>> to_request_timeout_sec(const Bound& a, std::size_t i) {
  if (a.absent(i)) return std::optional<double>();
  auto v = to_f64(a[i], "request_timeout_sec");
  if (!v) return std::unexpected(v.error());
  return std::optional<double>(*v);
}

Conv<std::optional<Seconds>> check_request_timeout_sec(const std::optional<double>& secs) {
  if (!secs) return std::optional<Seconds>();
  auto checked = parse_positive_seconds(*secs, "request_timeout_sec");
  if (!checked) {
    // `Raised` carries no details; the Python exception has to be set before it is returned, so
    // this needs the GIL.
    raise(checked.error());
    return std::unexpected(Raised{});
  }
  return std::optional<Seconds>(*checked);
}

std::optional<sdk::RequestTimeout> to_request_timeout(const std::optional<Seconds>& s) {
  if (!s) return std::nullopt;
  return sdk::RequestTimeout{s->secs, s->nanos};
}

sdk::HttpTransportConfig with_client_options(sdk::HttpTransportConfig config, const ClientOptions& o,
                                             const std::optional<Seconds>& timeout) {
  // An option that was not given leaves what `config` already holds.
  if (o.api_key) config = std::move(config).with_api_key(o.api_key->view());
  if (o.organization_id && o.project_id) config = std::move(config).with_scope(*o.organization_id, *o.project_id);
  if (o.user_agent) config = std::move(config).with_user_agent(*o.user_agent);
  // Without this test, an absent time-out would overwrite the one in `config` with nullopt.
  if (timeout) config.request_timeout = to_request_timeout(timeout);
  return config;
}

Conv<sdk::HttpTransport> open_transport(sdk::HttpTransportConfig config, ExcType type) {
  auto transport = sdk::build_http_transport(std::move(config));
  if (!transport) {
    // `type` picks the exception class and also the substitute status of a connection failure.
    raise(lazy_client_error(type, transport.error()));
    return std::unexpected(Raised{});
  }
  return std::move(*transport);
}

}  // namespace cloud::py
