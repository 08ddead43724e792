/*
 * Brings a blob into memory from a local file or over HTTP and returns it only once size and
 * digest match the reference. download_function_input picks the route from the plan's URL: file
 * URLs go through local_file_path and read_file on the blocking pool, others through a streamed
 * GET. Both stop early when too many bytes arrive, and both end in verified, the one place where
 * the digest is checked.
 */
#include "transfer/download.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "foundation/codec/hex.h"
#include "foundation/crypto/sha.h"
#include "foundation/fs/regular_file.h"
#include "foundation/runtime/runtime.h"
#include "foundation/text/quoted.h"
#include "foundation/text/reason_phrase.h"
#include "foundation/url/url.h"

namespace cloud::agent {
namespace {

// A buffer is never reserved past this from a size the service chose.
constexpr std::size_t kReserveCap = 64u << 20;

// Built once and copied by each caller, so an announced length, an overlong body and a wrong final
// size all give the same error.
const AgentError& size_mismatch() {
  static const AgentError e = AgentError::message("downloaded blob size does not match durable reference");
  return e;
}

std::unexpected<AgentError> fail(AgentError e) { return std::unexpected(std::move(e)); }

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Reads at most `limit` + 1 bytes: one more than expected already decides.
// A FIFO, device or socket fails at once: a blocking open or read of one
// could hold the blocking pool for ever.
std::expected<std::string, std::string> read_file(const std::string& path, std::uint64_t limit) {
  auto opened = fs::open_regular_file(path);
  if (!opened) {
    // What stood there is named with the path; an errno text stands alone.
    const fs::RegularFileError& e = opened.error();
    return std::unexpected(e.code != 0 ? e.text() : e.text() + ": " + text::quoted(path));
  }
  const int fd = opened->fd.get();
  std::string out;
  // A larger file still reads in full; the string then grows past the reserved 64 MiB as needed.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kReserveCap)));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Whole buffers are appended, so with a limit of 10 and a 100-byte file the first read brings
    // all 100. The loop stops there and verified refuses the size.
    if (out.size() > limit) break;
  }
  return out;
}

std::expected<std::string, AgentError> verified(std::string bytes, const BlobReference& reference) {
  // The size comparison costs nothing, so it spares hashing a body that cannot match.
  if (bytes.size() != reference.size_bytes) return fail(size_mismatch());
  const auto digest = crypto::sha256(bytes);
  // Compared as text, so the reference's digest has to use the same letter case as hex_encode.
  if (codec::hex_encode({reinterpret_cast<const char*>(digest.data()), digest.size()}) != reference.sha256)
    return fail(AgentError::message("downloaded blob digest does not match durable reference"));
  return bytes;
}

}  // namespace

std::expected<std::string, AgentError> local_input_path(std::string_view text) {
  return local_file_path(text, "parse local function input URL", "local function input URL is not a file path");
}

std::expected<std::string, AgentError> local_file_path(std::string_view text, std::string_view parse_failed,
                                                       std::string_view not_a_path_message) {
  auto parsed = url::Url::parse(text);
  if (!parsed)
    return fail(AgentError::message(std::string(url::describe(parsed.error()))).with_context(std::string(parse_failed)));
  const auto not_a_path = [&] { return fail(AgentError::message(std::string(not_a_path_message))); };
  if (parsed->scheme() != "file" || parsed->has_opaque_path()) return not_a_path();
  // Another host would name a file on a different machine, which a local path cannot express.
  if (!parsed->hostname().empty() && parsed->hostname() != "localhost") return not_a_path();
  const std::string_view path = parsed->pathname();
  if (!path.starts_with('/')) return not_a_path();
  std::string out;
  // Starts after the leading slash and decodes segment by segment: "/a%20b/c" gives "/a b" and
  // then "/c". Splitting comes before decoding, so the escapes cannot change where segments begin.
  // A bare "/" yields one empty segment and stays "/".
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out += '/';
    out += url::percent_decode(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A NUL would cut the path short at the system call.
  if (out.find('\0') != std::string::npos) return not_a_path();
  return out;
}

http::awaitable<std::expected<std::string, AgentError>> download_function_input(
    AgentReadPlan plan, const ObjectTransferClient& client, const BlobReference& reference) {
  if (plan.method != "GET")
    co_return fail(AgentError::message("Function Service returned unsupported blob read method " + plan.method));

  // Matched on the raw text, so only the lower-case prefix takes the local route.
  if (plan.url.starts_with("file://")) {
    auto path = local_input_path(plan.url);
    if (!path) co_return std::unexpected(std::move(path.error()));
    // Copied so that the job owns all it needs while it runs on the pool.
    const std::uint64_t limit = reference.size_bytes;
    // Named first: GCC 12 mishandles a lambda temporary inside co_await.
    auto job = [p = std::move(*path), limit] { return read_file(p, limit); };
    auto read = co_await rt::run_blocking(std::move(job));
    if (!read) co_return fail(AgentError::message(std::move(read.error())).with_context("read local function input"));
    co_return verified(std::move(*read), reference);
  }

  http::Request request("GET", std::move(plan.url));
  for (auto& [name, value] : plan.headers) request.headers.push_back({name, value});
  request.timeout = client.timeout;
  auto sent = co_await client.http.send_streamed(std::move(request));
  if (!sent) co_return fail(AgentError::message(sent.error().full_text()).with_context("download function input"));
  http::StreamedResponse& response = *sent;
  // Only 2xx counts as success; a redirect status that reaches this point is an error too.
  if (response.status < 200 || response.status > 299) {
    const auto status = static_cast<std::uint16_t>(response.status);
    co_return fail(AgentError::message("object store rejected function input download with " +
                                       std::to_string(response.status) + " " +
                                       std::string(text::reason_phrase(status))));
  }
  // An announced length other than the reference's decides before any byte.
  if (auto announced = http::find_header(response.headers, "content-length")) {
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(announced->data(), announced->data() + announced->size(), length);
    // The whole value must be a number: "12x" leaves end short of the last character, and an empty
    // value sets ec. Both are reported as a size mismatch. Without the header, the loop and
    // verified do the checking.
    if (ec != std::errc() || end != announced->data() + announced->size() || length != reference.size_bytes)
      co_return fail(size_mismatch());
  }
  std::string body;
  body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(reference.size_bytes, kReserveCap)));
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return fail(AgentError::message(chunk.error().full_text()).with_context("read function input response"));
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    body += *chunk;
    // Checked after each chunk, so an endless body is cut off at most one chunk past the expected
    // size. A body that is too short is caught by verified.
    if (body.size() > reference.size_bytes) co_return fail(size_mismatch());
  }
  co_return verified(std::move(body), reference);
}

}  // namespace cloud::agent
