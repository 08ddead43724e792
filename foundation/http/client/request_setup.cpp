// A request set up on a fresh transfer: checks, URL and protocols, trust,
// time limits, method and body, and the header lines exactly as given.
#include "foundation/http/client/request.h"

#include "foundation/http/client/curl_memory.h"
#include "foundation/http/client/tls_roots.h"
#include "foundation/text/secret_text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace cloud::http::detail {

// Sent to the origin of the request only.
bool is_credential_header(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "Proxy-Authorization") || iequals(name, "Cookie");
}

// curl keeps a custom method on every redirect and, for 301 to 303, drops
// the body under it: it follows only a body-less GET or HEAD itself; the
// hops of other requests are made by run_hops.
bool curl_follows_itself(const Request& r) {
  return r.method == "HEAD" || (r.method == "GET" && std::holds_alternative<std::monostate>(r.body));
}

namespace {

// The handle's header list made to hold the shape's lines (from `lines_at`,
// each closed by a NUL). A list of as many lines keeps its nodes and takes
// new text only for the lines that changed: curl reads the list when a
// transfer starts, and allocates its text with malloc. A line replaced or
// let go is wiped first: one of them carries the credentials.
bool relist_headers(EasyHandle& eh, const std::string& shape, std::size_t lines_at) {
  std::size_t count = 0, listed = 0;
  for (std::size_t at = lines_at; at < shape.size(); at = shape.find('\0', at) + 1) ++count;
  for (curl_slist* n = eh.headers; n; n = n->next) ++listed;
  if (count == listed) {
    std::size_t at = lines_at;
    for (curl_slist* n = eh.headers; n; n = n->next, at = shape.find('\0', at) + 1) {
      if (std::strcmp(n->data, shape.data() + at) == 0) continue;
      char* text = wiping_strdup(shape.data() + at);
      if (!text) return false;
      wiping_free(n->data);
      n->data = text;
    }
    return true;
  }
  free_header_list(eh.headers);
  for (std::size_t at = lines_at; at < shape.size(); at = shape.find('\0', at) + 1) {
    curl_slist* grown = curl_slist_append(eh.headers, shape.data() + at);  // stops at the NUL
    if (!grown) return false;
    eh.headers = grown;
  }
  return true;
}

}  // namespace

std::expected<std::shared_ptr<Transfer>, Error> prepare(const std::shared_ptr<detail::Pool>& pool,
                                                        Request req, bool streaming, Hops hops) {
  using K = Error::Kind;
  // A request refused here takes its header values (and a secret body) with it.
  struct WipeRefused {
    Request& req;
    ~WipeRefused() {
      wipe_header_values(req.headers);
      wipe_secret_body(req);
    }
  } wipe_refused{req};
  if (!is_valid_header_name(req.method)) return std::unexpected(make_error(K::Request, "invalid HTTP method"));
  if (req.url.empty()) return std::unexpected(make_error(K::Request, "empty URL"));
  for (const auto& h : req.headers) {
    if (!is_valid_header_name(h.name)) return std::unexpected(make_error(K::Request, "invalid HTTP header name"));
    if (!is_valid_header_value(h.value))
      return std::unexpected(make_error(K::Request, "invalid HTTP header value"));
  }
  for (const auto& h : pool->options.default_headers) {
    if (!is_valid_header_name(h.name)) return std::unexpected(make_error(K::Request, "invalid HTTP header name"));
    if (!is_valid_header_value(h.value))
      return std::unexpected(make_error(K::Request, "invalid HTTP header value"));
  }

  // A request made by a blocking call's task runs on the calling thread.
  asio::io_context* own = rt::caller_io();
  auto t = std::make_shared<Transfer>(pool, own ? detail::caller_lane(pool, *own) : pool->runtime_lane());
  t->streaming = streaming;
  t->request = std::move(req);
  Request& r = t->request;
  {
    auto scheme_end = r.url.find("://");
    auto a0 = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    auto p0 = r.url.find_first_of("/?#", a0);
    auto authority = std::string_view(r.url).substr(a0, p0 == std::string::npos ? std::string::npos : p0 - a0);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) t->url_userinfo = authority.substr(0, at);
    if (auto q = r.url.find('?'); q != std::string::npos) {
      t->url_query = r.url.substr(q, r.url.find('#', q) - q);
    }
  }

  t->handle = pool->take_handle();
  if (!t->handle) return std::unexpected(make_error(K::Other, "cannot create a transfer"));
  EasyHandle& eh = *t->handle;
  CURL* e = eh.easy;
  t->easy = e;
  t->once_only = r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS";
  t->curl_follows = hops.follow && curl_follows_itself(r);
  t->own_hops = hops.follow && !t->curl_follows;

  // Time limits: whole milliseconds rounded up, at least 1; the connect
  // phase gets the same limit (curl's own default would be shorter).
  long long limit_ms = kNoLimitMs;
  if (r.timeout) {
    auto ns = std::max<std::int64_t>(r.timeout->count(), 0);
    limit_ms = std::max<long long>(1, ns / 1'000'000 + (ns % 1'000'000 != 0 ? 1 : 0));
  }
  t->limit_ms = limit_ms;
  const bool has_body = !std::holds_alternative<std::monostate>(r.body);
  const bool posting = r.method != "HEAD" && (has_body || r.method == "POST");

  // The request's shape: what it sets beyond its URL and its own pointers,
  // ending in its header lines (each closed by a NUL, which no valid line
  // holds). Headers exactly as given: the request's, then the defaults it
  // does not override; curl's own Accept, Content-Type and Expect are
  // suppressed.
  thread_local std::string shape;
  shape.clear();
  // Kept for the thread's next request, so it holds no header line between
  // them; a handle's own shape leaves with the handle. Room is made first:
  // a buffer outgrown on the way would be freed with the lines so far.
  struct WipeShape {
    ~WipeShape() { text::wipe(shape); }
  } wipe_shape;
  std::size_t room = 64 + r.method.size();  // the options' bytes and the suppressed headers
  for (const Headers* hs : {&r.headers, &pool->options.default_headers})
    for (const auto& h : *hs) room += h.name.size() + h.value.size() + 3;
  if (shape.capacity() < room) shape.reserve(room);  // empty: nothing is left in the old buffer
  auto put = [](const auto& v) { shape.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(t->lane.get());
  put(r.http_version);
  put(t->curl_follows);
  put(t->curl_follows ? hops.left : 0);
  put(limit_ms);
  shape += r.method;
  shape += '\0';
  const std::size_t lines_at = shape.size();
  auto add = [](std::string_view name, std::string_view value) {
    shape += name;
    if (value.empty()) {
      shape += ';';  // curl's form for a header with an empty value
    } else {
      shape += ": ";
      shape += value;
    }
    shape += '\0';
  };
  for (const auto& h : r.headers) add(h.name, h.value);
  for (const auto& h : pool->options.default_headers) {
    if (hops.crossed && is_credential_header(h.name)) continue;
    if (!find_header(r.headers, h.name)) add(h.name, h.value);
  }
  auto has = [&](std::string_view name) {
    return find_header(r.headers, name) ||
           (find_header(pool->options.default_headers, name) && !(hops.crossed && is_credential_header(name)));
  };
  if (!has("Accept")) shape.append("Accept:", 8);
  if (!has("Expect")) shape.append("Expect:", 8);
  if (posting && !has("Content-Type")) shape.append("Content-Type:", 14);

  // Same options; the header lines may still differ (a trace id in each).
  const bool reuse = !has_body && eh.used && eh.lines_at == lines_at &&
                     std::string_view(eh.shape).substr(0, lines_at) == std::string_view(shape).substr(0, lines_at);
  if (!reuse) {
    if (eh.used) curl_easy_reset(e);
    eh.used = true;
    text::wipe(eh.shape);
  }
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  if (t->once_only) curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  if (curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()) != CURLE_OK)
    return std::unexpected(make_error(K::Request, "invalid URL"));
  if (reuse) {
    if (!relist_headers(eh, shape, lines_at))
      return std::unexpected(make_error(K::Other, "cannot create a transfer"));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, eh.headers);
    eh.shape.swap(shape);
    return t;
  }

  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A transfer that ends while its host-name lookup still runs (its time-out,
  // a cancel) leaves the lookup's thread to finish alone: waiting for it would
  // hold the thread driving every other transfer for as long as the name
  // server stays silent.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // A proxy's answer to the tunnel request is not the server's answer.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set_tls_options(e);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   r.http_version == HttpVersionPolicy::Http1 ? long(CURL_HTTP_VERSION_1_1)
                                                              : long(CURL_HTTP_VERSION_2TLS));
  if (t->curl_follows) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(hops.left));
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(std::min(limit_ms, kNoLimitMs)));
  if (limit_ms < kNoLimitMs) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(limit_ms));

  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &detail::Lane::on_open);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &detail::Lane::on_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, t->lane.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  if (t->once_only) curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);

  // Method and body.
  if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!has_body && r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (posting) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (!has_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    } else if (auto* s = std::get_if<std::string>(&r.body)) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, s->data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(s->size()));
    } else if (auto* sp = std::get_if<std::shared_ptr<const std::string>>(&r.body)) {
      static const std::string empty;
      const std::string& b = *sp ? **sp : empty;
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, b.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(b.size()));
    } else if (auto* fr = std::get_if<FileRange>(&r.body)) {
      if (fr->fd >= 0) {
        t->file_fd = fr->fd;
      } else {
        t->file_fd = ::open(fr->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (t->file_fd < 0)
          return std::unexpected(
              make_error(K::Request, std::string("cannot open the body file: ") + std::strerror(errno)));
        t->own_fd = true;
      }
      struct stat st {};
      if (::fstat(t->file_fd, &st) != 0)
        return std::unexpected(
            make_error(K::Request, std::string("cannot read the body file: ") + std::strerror(errno)));
      if (S_ISREG(st.st_mode) &&
          (fr->offset > static_cast<std::uint64_t>(st.st_size) ||
           fr->length > static_cast<std::uint64_t>(st.st_size) - fr->offset))
        return std::unexpected(make_error(K::Request, "the body file is shorter than the requested range"));
      if (fr->length > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))
        return std::unexpected(make_error(K::Request, "the body range is too long"));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read_file);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek_file);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(fr->length));
    } else if (auto* sb = std::get_if<StreamBody>(&r.body)) {
      if (!sb->source) return std::unexpected(make_error(K::Request, "no request body source"));
      if (sb->length && *sb->length > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))
        return std::unexpected(make_error(K::Request, "the body length is too large"));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read_stream);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       sb->length ? curl_off_t(*sb->length) : curl_off_t(-1));
    }
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  free_header_list(eh.headers);
  if (!relist_headers(eh, shape, lines_at))
    return std::unexpected(make_error(K::Other, "cannot create a transfer"));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, eh.headers);
  if (!has_body) {
    eh.shape.swap(shape);
    eh.lines_at = lines_at;
  }
  return t;
}

}  // namespace cloud::http::detail
