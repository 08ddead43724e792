#include "core/http_transport.h"

#include "foundation/url/url.h"

#include <array>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <span>
#include <limits>

namespace cloud::sdk {

// What a joined request URL must keep of the base URL.
struct BaseOrigin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;  // the default port of the scheme when none is given
  bool has_tail = false;  // the base text already has a path, query or fragment
};

struct HttpTransport::State {
  // The Authorization value carries the API key.
  ~State() { http::wipe_header_values(default_headers); }
  http::Headers default_headers;
  std::string base_url;
  std::string user_agent;
  std::optional<RequestTimeout> request_timeout;
  http::Client http_client;
  MiddlewareList middleware;
  int max_redirects = 10;
  std::optional<BaseOrigin> base_origin{};  // none: the base URL is no URL with a host
  std::optional<std::size_t> answer_limit{};
};

namespace {

constexpr std::string_view kHeaderValueError = "failed to parse header value";

std::optional<BaseOrigin> base_origin_of(std::string_view base);
bool keeps_base_origin(const std::optional<BaseOrigin>& base, std::string_view path,
                       std::string_view url);
constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

bool has_refused_byte(std::string_view v) { return !http::is_valid_header_value(v); }

}  // namespace

void set_header(http::Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const http::Header& h) {
    return h.name.size() == name.size() &&
           std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  });
  headers.push_back({std::string(name), std::move(value)});
}

std::string default_user_agent() { return "quillmarsh-cloud-sdk/" + std::string(kSdkVersion); }

// ---- RequestTimeout -------------------------------------------------------

RequestTimeout RequestTimeout::from_nanoseconds(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return {};
  auto ns = static_cast<std::uint64_t>(d.count());
  return {ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
}

unsigned __int128 RequestTimeout::whole_millis() const noexcept {
  return static_cast<unsigned __int128>(secs) * 1000 + nanos / 1'000'000;
}

std::chrono::nanoseconds RequestTimeout::saturated() const noexcept {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<Rep>::max());
  unsigned __int128 total = static_cast<unsigned __int128>(secs) * kNanosPerSec + nanos;
  return std::chrono::nanoseconds(total > kMax ? std::numeric_limits<Rep>::max()
                                               : static_cast<Rep>(total));
}

// ---- configuration --------------------------------------------------------

HttpTransportConfig HttpTransportConfig::with_api_key(std::string_view key) && {
  api_key.emplace(key);
  return std::move(*this);
}
HttpTransportConfig HttpTransportConfig::with_user_agent(std::string agent) && {
  user_agent = std::move(agent);
  return std::move(*this);
}
HttpTransportConfig HttpTransportConfig::with_scope(std::string organization,
                                                    std::string project) && {
  organization_id = std::move(organization);
  project_id = std::move(project);
  return std::move(*this);
}
HttpTransportConfig HttpTransportConfig::with_api_key(std::string_view key) const& {
  return HttpTransportConfig(*this).with_api_key(key);
}
HttpTransportConfig HttpTransportConfig::with_user_agent(std::string agent) const& {
  return HttpTransportConfig(*this).with_user_agent(std::move(agent));
}
HttpTransportConfig HttpTransportConfig::with_scope(std::string organization,
                                                    std::string project) const& {
  return HttpTransportConfig(*this).with_scope(std::move(organization), std::move(project));
}

Result<std::string> parse_header_value(std::string_view value) {
  if (has_refused_byte(value))
    return std::unexpected(ClientError::invalid_header_value(std::string(kHeaderValueError)));
  return std::string(value);
}

// ---- transport ------------------------------------------------------------

http::ClientOptions new_http_client_builder() { return {}; }

Result<HttpTransport> build_http_transport(HttpTransportConfig config) {
  // Every check comes before the key is copied, so a refusal leaves no copy.
  for (const auto* v : {&config.organization_id, &config.project_id}) {
    if (*v && has_refused_byte(**v))
      return std::unexpected(ClientError::invalid_header_value(std::string(kHeaderValueError)));
  }
  if (config.api_key && has_refused_byte(config.api_key->view()))
    return std::unexpected(ClientError::invalid_header_value(std::string(kHeaderValueError)));
  std::string agent = config.user_agent ? std::move(*config.user_agent) : default_user_agent();
  if (has_refused_byte(agent)) {
    return std::unexpected(ClientError::http(
        http::Error{http::Error::Kind::Request, "builder error: invalid User-Agent header value", {}}));
  }

  // Reserved up front: a moved short value would leave its bytes in a vector's old buffer.
  http::Headers headers;
  headers.reserve(3);
  if (config.api_key) {
    std::string value;
    value.reserve(7 + config.api_key->size());
    value.append("Bearer ").append(config.api_key->view());
    headers.emplace_back("Authorization", std::move(value));
    text::wipe(value);  // a short value stays in its own buffer when moved
  }
  if (config.organization_id) headers.push_back({"X-Forwarded-Organization-Id", std::move(*config.organization_id)});
  if (config.project_id) headers.push_back({"X-Forwarded-Project-Id", std::move(*config.project_id)});

  http::ClientOptions options = new_http_client_builder();
  options.default_headers.reserve(headers.size() + 2);
  options.default_headers.assign(headers.begin(), headers.end());
  options.default_headers.push_back({"User-Agent", agent});
  // Requests that name no Accept of their own (event streams do) accept anything.
  options.default_headers.push_back({"Accept", "*/*"});

  auto state = std::make_shared<HttpTransport::State>(HttpTransport::State{
      std::move(headers), std::move(config.base_url), std::move(agent), config.request_timeout,
      http::Client(std::move(options)), std::move(config.middleware),
      config.follow_redirects ? 10 : 0});
  state->base_origin = base_origin_of(state->base_url);
  return HttpTransport(std::move(state));
}

const http::Headers& HttpTransport::default_headers() const noexcept { return s_->default_headers; }
const std::string& HttpTransport::base_url() const noexcept { return s_->base_url; }
const std::string& HttpTransport::user_agent() const noexcept { return s_->user_agent; }
const std::optional<RequestTimeout>& HttpTransport::request_timeout() const noexcept {
  return s_->request_timeout;
}
const http::Client& HttpTransport::http_client() const noexcept { return s_->http_client; }
const MiddlewareList& HttpTransport::middleware() const noexcept { return s_->middleware; }
int HttpTransport::max_redirects() const noexcept { return s_->max_redirects; }
const std::optional<std::size_t>& HttpTransport::answer_limit() const noexcept {
  return s_->answer_limit;
}

void HttpTransport::set_request_timeout(std::optional<RequestTimeout> timeout) {
  auto copy = std::make_shared<State>(*s_);
  copy->request_timeout = timeout;
  s_ = std::move(copy);
}

void HttpTransport::set_answer_limit(std::optional<std::size_t> limit) {
  auto copy = std::make_shared<State>(*s_);
  copy->answer_limit = limit;
  s_ = std::move(copy);
}

HttpTransport HttpTransport::with_base_url(std::string base_url) const {
  auto copy = std::make_shared<State>(*s_);
  copy->base_url = std::move(base_url);
  copy->base_origin = base_origin_of(copy->base_url);
  copy->middleware.clear();
  return HttpTransport(std::move(copy));
}

RequestBuilder HttpTransport::request(std::string_view method, std::string_view path) const {
  std::string url;
  url.reserve(s_->base_url.size() + path.size());
  url.append(s_->base_url).append(path);
  RequestBuilder b(method, url);
  if (s_->request_timeout) b.timeout(*s_->request_timeout);
  // A path such as "@other.host/" or ".other.host/" after a bare authority
  // would take the transport's credentials elsewhere.
  if (!b.has_error() && !keeps_base_origin(s_->base_origin, path, url))
    b.refuse("builder error: request URL leaves the base URL's scheme, host or port");
  return b;
}

// ---- request building -----------------------------------------------------

namespace {

// Scheme and authority as the URL Standard normalises them.
std::string origin_of(const url::Url& parsed) {
  std::string out(parsed.scheme());
  out += "://";
  if (parsed.has_credentials()) {
    out += parsed.username();
    if (!parsed.password().empty()) out.append(":").append(parsed.password());
    out += '@';
  }
  out += parsed.host();
  return out;
}

// Where the path, query or fragment of `input` starts: the first '/', '?' or
// '#' after "://" (the end when there is none). In a special scheme's URL a
// '\\' ends the authority as '/' does.
std::size_t tail_start(std::string_view input, bool special) {
  std::size_t start = input.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const std::size_t rest = input.find_first_of(special ? "/\\?#" : "/?#", start);
  return rest == std::string_view::npos ? input.size() : rest;
}

// The origin, then the path and query exactly as built, only percent-encoded
// where a request line needs it. The standard's dot-segment removal would let
// an identifier of ".." (or its encoded "%2E%2E") climb out of the segment it
// was placed in.
std::string url_keeping_path(std::string origin, std::string_view tail, bool special) {
  std::string out = std::move(origin);
  tail = tail.substr(0, tail.find('#'));
  std::size_t q = tail.find('?');
  std::string_view path = tail.substr(0, q);
  if (path.empty()) {
    out += '/';
  } else {
    // The '\\' that ended a special scheme's authority is the path's first '/'.
    if (special && path.front() == '\\') {
      out += '/';
      path.remove_prefix(1);
    }
    out += url::percent_encode(path, url::EncodeSet::Path);
  }
  if (q != std::string_view::npos) {
    out += '?';
    out += url::percent_encode(tail.substr(q + 1),
                               special ? url::EncodeSet::SpecialQuery : url::EncodeSet::Query);
  }
  return out;
}

// The origin last parsed on this thread, by the text before its path. A path,
// query or fragment never makes a parse fail and never changes the origin, so
// a URL with the same text before them has the same origin. That holds when
// the text is "scheme://" and a non-empty authority, free of the bytes the
// parser strips or removes (controls, space) and of '\\' (a path separator
// in special schemes).
struct OriginCache {
  std::string prefix;
  std::string origin;
  bool special = false;
};

bool prefix_is_plain(std::string_view prefix) {
  const std::size_t sep = prefix.find("://");
  if (sep == std::string_view::npos || sep + 3 >= prefix.size()) return false;
  for (char c : prefix) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\') return false;
  }
  return true;
}

std::optional<std::uint16_t> effective_port(const url::Url& u) {
  if (u.port_number()) return u.port_number();
  return url::default_port(u.scheme());
}

std::optional<BaseOrigin> base_origin_of(std::string_view base) {
  auto parsed = url::Url::parse(base);
  if (!parsed || !parsed->has_host()) return std::nullopt;
  return BaseOrigin{std::string(parsed->scheme()), std::string(parsed->hostname()),
                    effective_port(*parsed), tail_start(base, parsed->is_special()) < base.size()};
}

// Whether base + path still names the base's scheme, host and port. Once the
// base has a path, or the path starts one, the authority cannot change.
bool keeps_base_origin(const std::optional<BaseOrigin>& base, std::string_view path,
                       std::string_view url) {
  if (!base) return false;
  if (base->has_tail || path.empty() || path.front() == '/' || path.front() == '?' ||
      path.front() == '#')
    return true;
  auto parsed = url::Url::parse(url);
  if (!parsed) return false;
  return parsed->scheme() == base->scheme && parsed->hostname() == base->host &&
         effective_port(*parsed) == base->port;
}

}  // namespace

RequestBuilder::RequestBuilder(std::string_view method, std::string_view url) {
  request_.method = std::string(method);
  // The engine gets the URL as the URL Standard serialises it (a space in a
  // path becomes %20). Error texts never repeat the URL: it may carry
  // credentials.
  thread_local OriginCache cache;
  // Split as a special scheme's URL is; a '\\' there would not end the
  // authority of another scheme, whose URL is then parsed.
  std::size_t rest = tail_start(url, true);
  const std::string_view prefix = url.substr(0, rest);
  const bool at_backslash = rest < url.size() && url[rest] == '\\';
  if (!cache.prefix.empty() && prefix == cache.prefix && (cache.special || !at_backslash)) {
    request_.url = url_keeping_path(cache.origin, url.substr(rest), cache.special);
    return;
  }
  auto parsed = url::Url::parse(url);
  if (!parsed) {
    fail("builder error: " + std::string(url::describe(parsed.error())));
  } else if (!parsed->has_host()) {
    fail("builder error: URL has no host");
  } else {
    const bool special = parsed->is_special();
    if (!special) rest = tail_start(url, false);
    std::string origin = origin_of(*parsed);
    const std::string_view head = url.substr(0, rest);
    if (prefix_is_plain(head)) cache = {std::string(head), origin, special};
    request_.url = url_keeping_path(std::move(origin), url.substr(rest), special);
  }
}

RequestBuilder& RequestBuilder::refuse(std::string text) {
  fail(std::move(text));
  return *this;
}

void RequestBuilder::fail(std::string text) {
  if (!error_) error_ = std::move(text);
  http::wipe_secret_body(request_);
  request_ = {};
}

RequestBuilder& RequestBuilder::header_str(std::string_view name, std::string_view value) {
  if (error_) return *this;
  if (has_refused_byte(value)) {
    fail("builder error: failed to parse header value");
    return *this;
  }
  request_.headers.push_back({std::string(name), std::string(value)});
  return *this;
}

RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value) {
  if (error_) return *this;
  if (!http::is_valid_header_name(name)) {
    fail("builder error: invalid HTTP header name");
    return *this;
  }
  return header_str(name, value);
}

RequestBuilder& RequestBuilder::body(http::Body body) {
  if (!error_) request_.body = std::move(body);
  return *this;
}

RequestBuilder& RequestBuilder::json_body(std::string text) {
  if (error_) return *this;
  set_header(request_.headers, "content-type", "application/json");
  request_.body = std::move(text);
  return *this;
}

RequestBuilder& RequestBuilder::secret_body(std::string bytes) {
  if (error_) {
    text::wipe(bytes);
    return *this;
  }
  request_.secret_body = true;
  request_.body = std::move(bytes);
  return *this;
}

RequestBuilder& RequestBuilder::secret_json_body(std::string text) {
  if (!error_) set_header(request_.headers, "content-type", "application/json");
  return secret_body(std::move(text));
}

RequestBuilder& RequestBuilder::timeout(RequestTimeout t) {
  if (!error_) request_.timeout = t.saturated();
  return *this;
}

Result<http::Request> RequestBuilder::build() && {
  if (error_) {
    http::wipe_secret_body(request_);
    return std::unexpected(
        ClientError::http(http::Error{http::Error::Kind::Request, std::move(*error_), {}}));
  }
  return std::move(request_);
}

}  // namespace cloud::sdk
