// curl's data callbacks of a transfer: the answer's headers and body coming
// in, and the request body going out (memory, a file range, a stream).
#include "foundation/http/client/transfer.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace cloud::http::detail {

size_t Transfer::on_header(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(buf, size * n);
  if (t->headers_final) return size * n;  // trailers
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    t->headers.reserve(16);  // a typical answer's headers, without regrowing
    // The code curl read from this line and frames the answer by (it
    // allows more than one blank before it).
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->status = static_cast<int>(status);
    t->head_open = true;
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    t->head_open = false;
    const int st = t->status;
    bool interim = st >= 100 && st < 200;
    bool redirected = st >= 300 && st < 400 && t->curl_follows &&
                      find_header(t->headers, "location").has_value();
    const bool bodiless = st == 204 || st == 304 || t->request.method == "HEAD";
    if (!interim && !bodiless && !content_length_frames(t->headers)) {
      t->bad_length = true;
      return 0;  // curl ends the transfer with a write error
    }
    if (!interim && !redirected) t->headers_done();
    return size * n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    auto& last = t->headers.back().value;
    last += ' ';
    last += trim_ows(line);
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  t->headers.push_back(Header{std::string(line.substr(0, colon)),
                              std::string(trim_ows(line.substr(colon + 1)))});
  return size * n;
}

size_t Transfer::on_write(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  if (t->finished) return 0;  // abandoned: curl stops with a write error
  if (!t->headers_final) t->headers_done();
  if (t->streaming && !t->collect && !t->chunk_waiter && t->body.size() >= kStreamHighWater) {
    t->pause_mask |= CURLPAUSE_RECV;
    return CURL_WRITEFUNC_PAUSE;
  }
  // A whole body is reserved from its Content-Length before its first bytes.
  if (!t->streaming && t->body.empty()) t->reserve_rest();
  // A stream's bytes gathering while its consumer is busy get room up to the
  // pause at once, not copied over at every doubling.
  if (t->streaming && !t->collect && !t->body.empty() && t->body.size() + len > t->body.capacity()) {
    try {
      t->body.reserve(std::max(t->body.size(), kStreamHighWater) + len);
    } catch (const std::bad_alloc&) {
      // Grown as it comes instead.
    }
  }
  // A body growing past its reservation moves: stop mapping the old one.
  if (t->prefault && t->body.size() + len > t->body.capacity()) t->prefault.reset();
  try {
    t->body.append(buf, len);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;  // curl ends the transfer with a write error
  }
  if (t->prefault) t->prefault->advance(t->body.size());
  if (t->streaming) t->deliver_chunks();
  return len;
}

size_t Transfer::on_read_file(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const auto& fr = std::get<FileRange>(t->request.body);
  std::uint64_t left = fr.length - t->file_sent;
  if (left == 0) return 0;
  size_t want = static_cast<size_t>(std::min<std::uint64_t>(left, size * n));
  ssize_t got = ::pread(t->file_fd, buf, want, static_cast<off_t>(fr.offset + t->file_sent));
  if (got <= 0) {
    t->upload_error = got == 0 ? "the body file ended before the announced length"
                               : std::string("cannot read the body file: ") + std::strerror(errno);
    return CURL_READFUNC_ABORT;
  }
  t->file_sent += static_cast<std::uint64_t>(got);
  return static_cast<size_t>(got);
}

int Transfer::on_seek_file(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  const auto& fr = std::get<FileRange>(t->request.body);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > fr.length)
    return CURL_SEEKFUNC_FAIL;
  t->file_sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int Transfer::on_prereq(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->went_out) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->went_out = true;
  return CURL_PREREQFUNC_OK;
}

size_t Transfer::on_read_stream(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->upload_off < t->upload.size()) {
    size_t k = std::min(size * n, t->upload.size() - t->upload_off);
    std::memcpy(buf, t->upload.data() + t->upload_off, k);
    t->upload_off += k;
    return k;
  }
  if (t->upload_error) return CURL_READFUNC_ABORT;
  if (t->upload_eof) {
    t->upload_ended = true;
    return 0;
  }
  t->fetch_upload();
  t->pause_mask |= CURLPAUSE_SEND;
  return CURL_READFUNC_PAUSE;
}

void Transfer::fetch_upload() {
  if (upload_pending) return;
  upload_pending = true;
  auto source = std::get<StreamBody>(request.body).source;
  auto self = shared_from_this();
  asio::co_spawn(
      lane->strand,
      [source]() -> awaitable<std::expected<std::string, std::string>> {
        co_return co_await source->next();
      },
      asio::bind_cancellation_slot(
          upload_cancel.slot(),
          [self](std::exception_ptr ep, std::expected<std::string, std::string> r) {
            self->upload_pending = false;
            if (self->finished) return;
            if (ep) {
              self->upload_error = "the request body source failed";
            } else if (!r) {
              self->upload_error = r.error();
            } else {
              // A body that does not match its Content-Length would leave
              // the peer waiting for bytes or send a truncated body.
              const auto length = std::get<StreamBody>(self->request.body).length;
              if (r->empty()) {
                if (length && self->upload_taken < *length) {
                  self->upload_error = "the request body source ended before the announced length";
                } else {
                  self->upload_eof = true;
                }
              } else if (length && r->size() > *length - self->upload_taken) {
                self->upload_error = "the request body source gave more than the announced length";
              } else {
                self->upload_taken += r->size();
                self->upload = std::move(*r);
                self->upload_off = 0;
              }
            }
            self->resume(CURLPAUSE_SEND);
          }));
}

}  // namespace cloud::http::detail
