/*
 * Takes a base64 output through prepare, transfer and commit, each step awaited before the next.
 * The size and digest of the decoded bytes go into the prepare request, and the plan in the answer
 * picks the transfer: a single PUT (or a local file for a file URL), numbered parts, or none. The
 * commit repeats the incarnation and fence token under the write id from the prepare answer, and
 * its blob must match the local size and digest. One shared buffer holds the bytes throughout, and
 * the first error ends the upload.
 */
#include "agent/output_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "foundation/codec/base64.h"
#include "foundation/codec/hex.h"
#include "foundation/crypto/sha.h"
#include "foundation/fs/regular_file.h"
#include "foundation/runtime/runtime.h"
#include "foundation/text/quoted.h"

namespace cloud::agent {
namespace {

std::unexpected<AgentError> fail(std::string text) { return std::unexpected(AgentError::message(std::move(text))); }
// The cause is the inner message and `outer` the context put around it.
std::unexpected<AgentError> fail(std::string cause, std::string outer) {
  return std::unexpected(AgentError::message(std::move(cause)).with_context(std::move(outer)));
}

bool is_ok(int status) { return status >= 200 && status <= 299; }

// Accepts tab and printable ASCII, so a quoted tag passes; an empty value, DEL and bytes from 0x80
// up do not.
bool valid_etag(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Only into a regular file: a FIFO under the name would hold a blocking open
// for ever, and a device is no output.
std::expected<void, std::string> write_whole_file(const std::string& path, const std::string& bytes) {
  auto opened = fs::open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) {
    // What stood there is named with the path; an errno text stands alone.
    const fs::RegularFileError& e = opened.error();
    return std::unexpected(e.code != 0 ? e.text() : e.text() + ": " + text::quoted(path));
  }
  // From here the descriptor is closed by hand, on the error path as well as at the end.
  const int fd = opened->fd.release();
  std::size_t done = 0;
  // One write may take only part of the buffer, so `done` carries the offset on: after 4 of 10
  // bytes the next call asks for 6. Empty output skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

http::awaitable<std::expected<void, AgentError>> write_local_output(const std::string& url,
                                                                    std::shared_ptr<const std::string> bytes) {
  auto path = local_file_path(url, "parse local function output URL", "local function output URL is not a file path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  const std::filesystem::path parent = std::filesystem::path(*path).parent_path();
  // A bare file name has an empty parent, and then there is no directory to create.
  if (!parent.empty()) {
    // Runs off the async thread with its own copy of the path. An empty string means success,
    // which includes a directory that already exists.
    auto mkdir = [parent]() -> std::string {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      return ec ? ec.message() : std::string();
    };
    const std::string err = co_await rt::run_blocking(std::move(mkdir));
    if (!err.empty()) co_return fail(err, "create local function output directory");
  }
  // Holds its own path and a share of the buffer, so both last as long as the blocking task.
  auto write = [p = *path, bytes] { return write_whole_file(p, *bytes); };
  auto written = co_await rt::run_blocking(std::move(write));
  if (!written) co_return fail(std::move(written.error()), "write local function output");
  co_return std::expected<void, AgentError>{};
}

http::awaitable<std::expected<void, AgentError>> single_put(const UploadSinglePut& plan, const ObjectTransferClient& transfer,
                                                            std::shared_ptr<const std::string> bytes) {
  // Checked before the URL scheme, so a plan for a local file must say PUT as well.
  if (plan.method != "PUT") co_return fail("Function Service returned unsupported single upload method " + plan.method);
  if (plan.url.starts_with("file://")) co_return co_await write_local_output(plan.url, std::move(bytes));
  http::Request request("PUT", plan.url);
  // The service's headers go out only when they are headers.
  for (const auto& [name, value] : plan.headers) {
    // One bad header stops the upload before anything is sent. The error gives the header's name
    // but not its value.
    if (!http::is_valid_header_name(name) || !http::is_valid_header_value(value))
      co_return fail("invalid upload header " + name, "upload function output");
    request.headers.push_back({name, value});
  }
  request.body = std::move(bytes);
  request.timeout = transfer.timeout;
  auto answer = co_await transfer.http.send_streamed(std::move(request));
  if (!answer) co_return fail(answer.error().full_text(), "upload function output");
  if (!is_ok(answer->status))
    co_return fail("object store rejected function output with " + status_text(answer->status));
  co_return std::expected<void, AgentError>{};
}

http::awaitable<std::expected<std::vector<std::string>, AgentError>> multipart(const UploadMultipart& plan,
                                                                               const ObjectTransferClient& transfer,
                                                                               const std::string& bytes) {
  // Must come before the division below, which a part size of zero would break.
  if (plan.part_size_bytes == 0 || plan.parts.empty())
    co_return fail("Function Service returned an empty multipart upload plan");
  const std::uint64_t size = bytes.size();
  // Rounds up without adding to the size first, so it cannot overflow: 10 bytes in parts of 4 give
  // 2 + 1 = 3, and 8 bytes give 2.
  std::uint64_t required = size / plan.part_size_bytes + (size % plan.part_size_bytes != 0 ? 1 : 0);
  // Empty output still takes one part, sent with an empty body.
  if (required == 0) required = 1;
  if (plan.parts.size() != required)
    co_return fail("Function Service returned " + std::to_string(plan.parts.size()) + " upload parts; output requires " +
                   std::to_string(required));
  std::vector<std::string> etags;
  for (std::size_t i = 0; i < plan.parts.size(); ++i) {
    const auto& part = plan.parts[i];
    const std::string number = std::to_string(i + 1);
    // Numbers must run 1, 2, 3 in list order, since the byte range comes from the index. It is
    // checked as each part is reached, so earlier parts may already have been sent.
    if (part.part_number != i + 1) co_return fail("Function Service returned non-contiguous multipart part numbers");
    // With 10 bytes in parts of 4, the third part starts at 8 and ends at min(10, 12) = 10. The
    // part count check above keeps the start within the output.
    const std::uint64_t start = i * plan.part_size_bytes;
    const std::uint64_t end = std::min<std::uint64_t>(size, start + plan.part_size_bytes);
    http::Request request("PUT", part.url, {}, bytes.substr(start, end - start));
    request.timeout = transfer.timeout;
    auto answer = co_await transfer.http.send_streamed(std::move(request));
    if (!answer) co_return fail(answer.error().full_text(), "upload function output part " + number);
    if (!is_ok(answer->status))
      co_return fail("object store rejected function output part " + number + " with " + status_text(answer->status));
    auto etag = http::find_header(answer->headers, "etag");
    // A missing tag and a malformed one give the same error. Accepted tags stay in part order for
    // the commit.
    if (!etag || !valid_etag(*etag)) co_return fail("object store omitted multipart ETag");
    etags.emplace_back(*etag);
  }
  co_return etags;
}

}  // namespace

http::awaitable<std::expected<UploadedValueResult, AgentError>> upload_function_output(
    const FunctionServiceClient& service, const ObjectTransferClient& transfer, std::string agent_id,
    std::string incarnation, FunctionOutput output) {
  // Decoded before any request, so bad base64 never opens a write at the service.
  auto decoded = codec::base64_decode(output.output_base64);
  if (!decoded) co_return fail(decoded.error().message(), "decode runtime function output");
  auto bytes = std::make_shared<const std::string>(std::move(*decoded));
  const auto digest_bytes = crypto::sha256(*bytes);
  const std::string digest =
      codec::hex_encode({reinterpret_cast<const char*>(digest_bytes.data()), digest_bytes.size()});

  const PrepareWriteRequest prepare{incarnation, output.fence_token, bytes->size(), digest};
  auto prepared_body = co_await post_to_function_service(
      service, attempt_path(agent_id, output.attempt_id, "io/writes"), json::to_string(prepare));
  if (!prepared_body) co_return std::unexpected(std::move(prepared_body.error()));
  auto prepared = decode_function_service_answer<PrepareWriteResponse>(*prepared_body);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  // Stays empty unless the plan is multipart; a plan of neither kind below goes straight to the
  // commit.
  std::vector<std::string> etags;
  if (const auto* put = std::get_if<UploadSinglePut>(&prepared->upload)) {
    // Passes a share of the buffer and keeps one, because the size is compared again after the
    // commit.
    auto sent = co_await single_put(*put, transfer, bytes);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  } else if (const auto* parts = std::get_if<UploadMultipart>(&prepared->upload)) {
    auto sent = co_await multipart(*parts, transfer, *bytes);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    etags = std::move(*sent);
  }

  const CommitWriteRequest commit{std::move(incarnation), output.fence_token, std::move(etags)};
  auto committed_body = co_await post_to_function_service(
      service, attempt_path(agent_id, output.attempt_id, "io/writes/" + url::encode_path_segment(prepared->write_id) + "/commit"),
      json::to_string(commit));
  if (!committed_body) co_return std::unexpected(std::move(committed_body.error()));
  auto committed = decode_function_service_answer<BlobReference>(*committed_body);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  // Checks the blob in the commit answer, not the one in the prepare answer. By now the commit has
  // been accepted, so this error does not mean that nothing was stored.
  if (committed->sha256 != digest || committed->size_bytes != bytes->size())
    co_return fail("Function Service committed a different function output blob");
  // Metadata and content type were in neither request; they travel only in this result.
  co_return UploadedValueResult{std::move(prepared->write_id), std::move(output.metadata_base64),
                                std::move(output.content_type)};
}

// Turns the error into text, so the report holds either the result or a string.
std::variant<UploadedValueResult, std::string> upload_report(std::expected<UploadedValueResult, AgentError> outcome) {
  if (outcome) return std::move(*outcome);
  return "persist function output: " + outcome.error().full_text();
}

}  // namespace cloud::agent
