// A transfer's life on its lane: started, finished or abandoned, its body
// handed to the consumer, paused and resumed.
#include "foundation/http/client/transfer.h"

#include "foundation/http/client/exit_guard.h"

#include <unistd.h>

#include <algorithm>
#include <new>

namespace cloud::http::detail {

Transfer::~Transfer() {
  // Never in the multi by now: finish and abandon take it out.
  if (handle) pool->give_back(std::move(handle));
  if (!finished) lane->load.fetch_sub(1, std::memory_order_relaxed);
  if (own_fd && file_fd >= 0) ::close(file_fd);
  wipe_header_values(request.headers);
  wipe_secret_body(request);
}

Error Transfer::curl_error(CURLcode code) {
  Error e;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      e.kind = Error::Kind::Timeout;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      e.kind = Error::Kind::Connect;
      break;
    default:
      e.kind = Error::Kind::Other;
  }
  if (out_of_memory && code == CURLE_WRITE_ERROR) {
    e.text = "not enough memory for the response body";
    return e;
  }
  if (bad_length && code == CURLE_WRITE_ERROR) {
    e.text = curl_easy_strerror(CURLE_WEIRD_SERVER_REPLY);
    e.causes.push_back("Invalid Content-Length: value");
    return e;
  }
  if (upload_error && (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_READ_ERROR)) {
    e.kind = Error::Kind::Request;
    e.text = *upload_error;
    return e;
  }
  e.text = curl_easy_strerror(code);
  std::string detail = errbuf;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  scrub(detail, url_userinfo);
  scrub(detail, url_query);
  if (!detail.empty() && detail != e.text) e.causes.push_back(std::move(detail));
  return e;
}

std::optional<std::uint64_t> Transfer::body_length() const {
  if (const auto* s = std::get_if<std::string>(&request.body)) return s->size();
  if (const auto* sp = std::get_if<std::shared_ptr<const std::string>>(&request.body)) return *sp ? (*sp)->size() : 0;
  if (const auto* fr = std::get_if<FileRange>(&request.body)) return fr->length;
  return std::get<StreamBody>(request.body).length;
}

bool Transfer::body_out(std::uint64_t sent) const {
  if (auto length = body_length()) return sent >= *length;
  // Chunked, curl's count holds the framing too: the source's end must have
  // reached curl and everything it took gone out.
  return upload_ended && upload_off == upload.size() && sent >= upload_taken;
}

std::uint64_t Transfer::body_sent() const {
  curl_off_t uploaded = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  return uploaded > 0 ? static_cast<std::uint64_t>(uploaded) : 0;
}

bool Transfer::holds_answer() const {
  return status >= 200 && status <= 299 && request.method != "HEAD" &&
         !std::holds_alternative<std::monostate>(request.body) && !body_out(body_sent());
}

Error Transfer::body_cut(Error e) const {
  const std::uint64_t sent = body_sent();
  std::string detail = "the server answered before the whole request body was sent: ";
  if (auto length = body_length()) {
    detail += std::to_string(sent) + " of " + std::to_string(*length) + " bytes sent";
  } else {
    detail += std::to_string(std::min(sent, upload_taken - (upload.size() - upload_off))) + " bytes sent";
  }
  e.causes.push_back(std::move(detail));
  return e;
}

int Transfer::on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userp);
  if (!t->answer_held || t->finished || !t->body_out(ulnow > 0 ? static_cast<std::uint64_t>(ulnow) : 0)) return 0;
  t->answer_held = false;
  auto w = std::move(t->ready_waiter);
  t->ready_waiter = nullptr;
  if (w) w({});
  return 0;
}

void Transfer::finish(CURLcode code) {
  InCurl in_curl;
  auto self = shared_from_this();
  if (!end()) return;
  prefault.reset();  // no byte is written any more
  // curl stops sending once an answer is whole and its connection is to
  // close, and calls that done: the server took a part of the body for all.
  const bool cut = holds_answer();
  if (in_multi) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (code == CURLE_OK && (http_version == 10 || http_version == 11) &&
        curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD)
      lane->note_idle(fd, easy);
    curl_multi_remove_handle(lane->multi, easy);
    in_multi = false;
    if (code != CURLE_OK) lane->forget_closed_behind();
  }
  lane->active.erase(easy);
  if (code == CURLE_OK && head_open) {
    error = Error{Error::Kind::Other, curl_easy_strerror(CURLE_PARTIAL_FILE),
                  {"the connection closed inside the response headers"}};
  } else if (code != CURLE_OK && cancelled.load(std::memory_order_relaxed)) {
    error = make_error(Error::Kind::Cancelled, "request cancelled");
  } else if (code != CURLE_OK && code != CURLE_OPERATION_TIMEDOUT && over_limit) {
    error = Error{Error::Kind::Timeout, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                  {"the server kept the connection busy past the time limit"}};
  } else if (code != CURLE_OK && refused_tls_name) {
    error = make_error(Error::Kind::Request, "invalid TLS server name `" + *refused_tls_name + "`");
  } else if (code != CURLE_OK && once_only && (resend_refused || code == CURLE_SEND_FAIL_REWIND)) {
    // curl's own resend was stopped (a body it cannot rewind stops it too):
    // what the same request gets on a fresh connection, sent once.
    error = Error{Error::Kind::Other, curl_easy_strerror(CURLE_GOT_NOTHING), {"Empty reply from server"}};
  } else if (code != CURLE_OK) {
    error = cut ? body_cut(curl_error(code)) : curl_error(code);
  } else if (tls_watched && !close_notify && delimited_by_close()) {
    // Anyone on the path can end the TCP connection; only the TLS
    // close_notify says that the server ended the body.
    error = Error{Error::Kind::Other, curl_easy_strerror(CURLE_PARTIAL_FILE),
                  {"the connection ended without the TLS close_notify: the body may be cut short"}};
  } else if (cut) {
    error = body_cut(Error{Error::Kind::Other, curl_easy_strerror(CURLE_SEND_ERROR), {}});
  } else {
    if (!headers_final) headers_done();
    // curl resolves the target of a redirect it did not follow once the
    // answer is complete.
    char* to = nullptr;
    if (redirects_here() && curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &to) == CURLE_OK && to)
      redirect_url = to;
  }
  if (ready_waiter) {
    auto w = std::move(ready_waiter);
    ready_waiter = nullptr;
    if (error) {
      w(std::unexpected(*error));
    } else {
      w({});
    }
  }
  deliver_chunks();
}

void Transfer::abandon(Error e) {
  InCurl in_curl;
  auto self = shared_from_this();
  if (!end()) return;
  prefault.reset();  // no byte is written any more
  error = std::move(e);
  if (in_multi) {
    // Mid-transfer this closes the connection (HTTP/1.1) or resets the stream.
    curl_multi_remove_handle(lane->multi, easy);
    in_multi = false;
    lane->forget_closed_behind();
  }
  lane->active.erase(easy);
  upload_cancel.emit(asio::cancellation_type::terminal);
  if (ready_waiter) {
    auto w = std::move(ready_waiter);
    ready_waiter = nullptr;
    w(std::unexpected(*error));
  }
  deliver_chunks();
}

void Transfer::headers_done() {
  headers_final = true;
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) effective_url = url;
  long v = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &v);
  switch (v) {
    case CURL_HTTP_VERSION_1_0: http_version = 10; break;
    case CURL_HTTP_VERSION_1_1: http_version = 11; break;
    case CURL_HTTP_VERSION_2_0: http_version = 20; break;
    case CURL_HTTP_VERSION_3: http_version = 30; break;
    default: http_version = 0;
  }
  // A success answer before the request body went out whole waits for it:
  // a caller that took it at once and dropped it would cut the body short.
  if (streaming && ready_waiter && holds_answer()) {
    answer_held = true;
    return;
  }
  if (streaming && ready_waiter) {
    auto w = std::move(ready_waiter);
    ready_waiter = nullptr;
    w({});
  }
}

bool Transfer::delimited_by_close() const {
  if (!headers_final || (http_version != 10 && http_version != 11)) return false;
  if (status < 200 || status == 204 || status == 304 || request.method == "HEAD") return false;
  if (auto te = find_header(headers, "transfer-encoding")) {
    // Chunked only as the last coding frames the body (a length is then ignored).
    auto coding = trim_ows(te->substr(te->rfind(',') == std::string_view::npos ? 0 : te->rfind(',') + 1));
    return !iequals(coding, "chunked");
  }
  return !find_header(headers, "content-length");
}

void Transfer::deliver_chunks() {
  if (!chunk_waiter) return;
  if (collect) {
    if (!finished) return;
    auto w = std::move(chunk_waiter);
    chunk_waiter = nullptr;
    if (error) {
      w(std::unexpected(*error));
      return;
    }
    std::string out;
    out.swap(body);
    handed_out += out.size() - front;
    w(std::move(out));
    return;
  }
  if (!body.empty()) {
    auto w = std::move(chunk_waiter);
    chunk_waiter = nullptr;
    std::string out;
    out.swap(body);
    handed_out += out.size();
    w(std::move(out));
    resume(CURLPAUSE_RECV);
  } else if (finished) {
    auto w = std::move(chunk_waiter);
    chunk_waiter = nullptr;
    if (error) {
      w(std::unexpected(*error));
    } else {
      w(std::string());
    }
  }
}

void Transfer::reserve_rest() {
  curl_off_t cl = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) != CURLE_OK || cl <= 0) return;
  const auto total = static_cast<std::uint64_t>(cl);
  // A length that does not fit what was already handed out, or is too large
  // to trust before the bytes arrive, is not reserved.
  if (total <= handed_out || total - handed_out > kMaxBodyReserve) return;
  try {
    body.reserve(front + static_cast<std::size_t>(total - handed_out));
    if (body.capacity() - body.size() >= kPrefaultAhead) {
      prefault = std::make_unique<PrefaultAhead>(body.data(), body.capacity(), kPrefaultAhead);
      prefault->advance(body.size());
    }
  } catch (const std::bad_alloc&) {
    // The body still grows as it arrives, and fails then if it must.
  }
}

void Transfer::resume(int bit) {
  if (!(pause_mask & bit) || finished) return;
  InCurl in_curl;
  pause_mask &= ~bit;
  lane->begin_call();
  curl_easy_pause(easy, pause_mask);
  // Unpausing may deliver data or end the transfer inside curl.
  lane->drain();
}

awaitable<std::expected<void, Error>> start(const std::shared_ptr<Transfer>& t) {
  using R = std::expected<void, Error>;
  return on_strand<R>(t, [t](std::move_only_function<void(R)> w) mutable {
    if (t->finished) {
      w(std::unexpected(t->error.value_or(make_error(Error::Kind::Cancelled, "request cancelled"))));
      return;
    }
    InCurl in_curl;
    t->ready_waiter = std::move(w);
    if (t->streaming && !std::holds_alternative<std::monostate>(t->request.body)) {
      // Tells when the body has gone out behind an answer held for it (a
      // handle that carried a body is reset before its next use).
      curl_easy_setopt(t->easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
      curl_easy_setopt(t->easy, CURLOPT_XFERINFODATA, t.get());
      curl_easy_setopt(t->easy, CURLOPT_NOPROGRESS, 0L);
    }
    auto& lane = *t->lane;
    lane.drop_spoiled_idle();
    lane.active.emplace(t->easy, t);
    lane.adding = true;
    const CURLMcode mc = curl_multi_add_handle(lane.multi, t->easy);
    lane.adding = false;
    if (mc != CURLM_OK) {
      lane.timeout_due = false;
      lane.active.erase(t->easy);
      t->end();
      auto waiter = std::move(t->ready_waiter);
      t->ready_waiter = nullptr;
      waiter(std::unexpected(make_error(Error::Kind::Other, curl_multi_strerror(mc))));
      return;
    }
    t->in_multi = true;
    // Beyond a century the limit stays "never" (the clock would overflow).
    constexpr long long kFarMs = 1000LL * 60 * 60 * 24 * 365 * 100;
    if (t->limit_ms < kFarMs) t->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(t->limit_ms);
    // Outside any curl call now: the transfer starts at once, not one
    // queued handler later.
    if (std::exchange(lane.timeout_due, false)) lane.socket_action(CURL_SOCKET_TIMEOUT, 0);
  });
}

}  // namespace cloud::http::detail
