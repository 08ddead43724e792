/*
 * Reads a file of a native filesystem, whole or in a range, without passing part contents through
 * the storage service. It pages through a read plan, checks that the pages agree and join up,
 * picks the parts the range touches, and fetches them concurrently from signed URLs into one
 * buffer. A read ends as content, as an error, or as the file's identity alone when the range
 * starts past the end or a part cannot be had directly. Parts finish in any order but are judged
 * and hashed in plan order.
 */
#include "artifact_storage/filesystem/native_read.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "artifact_storage/direct_request.h"
#include "artifact_storage/filesystem/native_checks.h"
#include "artifact_storage/filesystem/native_records.h"
#include "artifact_storage/ingest/in_flight.h"
#include "artifact_storage/repo_request.h"
#include "artifact_storage/storage_response.h"
#include "core/retry_rules.h"
#include "foundation/codec/base64.h"
#include "foundation/codec/hex.h"
#include "foundation/crypto/sha.h"
#include "foundation/http/body_memory.h"
#include "foundation/text/quoted.h"
#include "foundation/url/url.h"

namespace cloud::sdk {

namespace {

// What has to stay the same over all pages of a plan, compared as a whole by the defaulted
// operator. The optional fields are tested for presence once paging is over.
struct ReadPlanIdentity {
  std::optional<std::string> content_id;
  std::uint64_t logical_len = 0;
  std::optional<std::string> hash_algorithm;
  bool operator==(const ReadPlanIdentity&) const = default;
};

// logical_start is the file offset of the part's first logical byte, found by adding up the
// lengths of the parts before it.
struct SelectedPart {
  NativeReadPart part;
  std::uint64_t logical_start = 0;
};

// The logical bytes of one part; none when the blob store cannot serve it
// directly (the caller falls back to the proxy).
using PartBytes = std::optional<std::string>;

struct FetchedPart {
  std::size_t index = 0;
  Result<PartBytes> bytes;
};

// A ranged GET of one stored part, retried by kPartFetchRetry; a part the blob store
// will not hand over is unavailable rather than an error.
rt::awaitable<Result<PartBytes>> fetch_native_part(http::Client http, NativeReadPart part) {
  // Expects part.url to be set; the caller returns early when a selected part has none.
  if (auto ok = validate_signed_blob_url(*part.url); !ok) co_return std::unexpected(ok.error());
  // HTTP ranges include their last byte: offset 100 with 50 stored bytes gives end 150 and the
  // header bytes=100-149. An end of 0 is refused because end - 1 would wrap.
  std::uint64_t end = 0;
  if (__builtin_add_overflow(part.offset, part.stored_len, &end) || end == 0)
    co_return std::unexpected(native_read_error("read-plan returned an invalid byte range"));
  http::Request request("GET", *part.url);
  request.headers.push_back(
      {"Range", "bytes=" + std::to_string(part.offset) + "-" + std::to_string(end - 1)});
  std::optional<Response> answer;
  for (int attempt = 0; attempt < kPartFetchRetry.attempts; ++attempt) {
    if (attempt > 0 &&
        !co_await rt::sleep(kPartFetchRetry.backoff.wait(static_cast<std::uint64_t>(attempt - 1))))
      co_return PartBytes();
    auto sent = co_await http.send_streamed(request);
    if (!sent) continue;
    // On the last attempt a repeatable status is kept as the answer, and the status test below
    // makes it an unavailable part. If every send fails, answer stays empty, with the same
    // outcome.
    if (is_repeatable_status(sent->status) && attempt + 1 < kPartFetchRetry.attempts) continue;
    answer.emplace(std::move(*sent));
    break;
  }
  if (!answer) co_return PartBytes();
  const int status = answer->status();
  if (status == 200) {
    // The store ignored the range: only the whole object of a part at its
    // start can stand in for it.
    if (part.offset != 0) co_return PartBytes();
  } else if (status != 206) {
    co_return PartBytes();
  }
  auto stored = co_await read_response_bytes(std::move(*answer), part.stored_len);
  if (!stored) co_return PartBytes();
  // Covers the bytes as stored, before decompression, and is skipped when the plan gives no
  // checksum. A mismatch is an error rather than an unavailable part, so the caller does not
  // answer it with the identity alone.
  if (part.stored_checksum_sha256 &&
      codec::hex_encode(std::string_view(
          reinterpret_cast<const char*>(crypto::sha256(*stored).data()), 32)) !=
          *part.stored_checksum_sha256)
    co_return std::unexpected(native_read_error("stored filesystem content checksum mismatch"));
  std::string logical;
  if (part.compression == "raw") {
    logical = std::move(*stored);
  } else if (part.compression == "zstd") {
    // Named, not a temporary of the co_await expression: GCC 12 destroys
    // such temporaries twice.
    auto job = [bytes = std::move(*stored), n = part.logical_len]() mutable {
      return decode_filesystem_content(std::move(bytes), n);
    };
    std::optional<Result<std::string>> decoded;
    std::string failure;
    try {
      decoded.emplace(co_await rt::run_blocking(std::move(job)));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!decoded)
      co_return std::unexpected(
          native_read_error("filesystem decompression worker failed: " + failure));
    if (!*decoded) co_return std::unexpected(std::move(decoded->error()));
    logical = std::move(**decoded);
  } else {
    co_return std::unexpected(
        native_read_error("unsupported filesystem compression " + text::quoted(part.compression)));
  }
  if (part.hash_algorithm == kNativeMerkleAlgorithm)
    co_return std::unexpected(
        native_read_error("a leaf read-plan entry used a recipe-root hash algorithm"));
  // Checks the logical bytes against the plan entry's own length and id, so a range read is
  // verified part by part too.
  if (auto ok = verify_native_read(logical, part.logical_len, part.content_id, part.hash_algorithm);
      !ok)
    co_return std::unexpected(ok.error());
  co_return PartBytes(std::move(logical));
}

// The part's outcome, failure included, with its place in the plan: parts
// are judged in plan order, not in the order their answers come.
rt::awaitable<Result<FetchedPart>> fetch_indexed(http::Client http, NativeReadPart part,
                                                 std::size_t index) {
  // Named, not a temporary of the co_await expression: GCC 12 destroys such
  // temporaries twice.
  Result<PartBytes> bytes = co_await fetch_native_part(std::move(http), std::move(part));
  // A failed part travels inside a successful FetchedPart, so the caller still learns its index.
  co_return FetchedPart{index, std::move(bytes)};
}

// Dereferences both optional fields, so it may be called only after the presence tests that follow
// paging.
NativeReadIdentity identity_only(const ReadPlanIdentity& id) {
  return NativeReadIdentity{*id.content_id, *id.hash_algorithm, id.logical_len};
}

}  // namespace

rt::awaitable<Result<NativeReadOutcome>> read_native_file(
    ArtifactStorageClient client, std::string project_id, std::string repo, std::string url_path,
    GitCredential credential, std::optional<std::string> snapshot,
    std::optional<NativeReadRange> range) {
  return detail::read_native_file_limited(std::move(client), std::move(project_id), std::move(repo),
                                          std::move(url_path), std::move(credential),
                                          std::move(snapshot), range, kReadPlanMaxParts);
}

rt::awaitable<Result<NativeReadOutcome>> detail::read_native_file_limited(
    ArtifactStorageClient client, std::string project_id, std::string repo, std::string url_path,
    GitCredential credential, std::optional<std::string> snapshot,
    std::optional<NativeReadRange> range, std::uint64_t max_parts) {
  std::uint64_t after_offset = 0;
  std::optional<ReadPlanIdentity> identity;
  std::vector<NativeReadPart> parts;
  std::optional<std::string> inline_content;
  std::optional<std::string> trace_id;

  for (;;) {
    // Named strings, because query holds views of them until the URL has been encoded.
    const std::string after = std::to_string(after_offset);
    const std::string limit = std::to_string(kReadPlanPageLimit);
    std::vector<std::pair<std::string_view, std::string_view>> query;
    if (snapshot) query.emplace_back("snapshot", *snapshot);
    query.emplace_back("after_offset", after);
    query.emplace_back("limit", limit);
    const std::string sub_path = "fs/read-plan/" + url_path + "?" + url::form_urlencode(query);
    auto built = build_repo_request(client, "GET", project_id, repo, sub_path,
                                    credential.git_username, credential.token);
    if (!built) co_return std::unexpected(std::move(built.error()));
    // The first request's trace id goes into the result, however many pages follow.
    if (!trace_id) trace_id = built->trace_id;
    auto sent = co_await send_direct_with_retry(client, std::move(built->request));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto page = co_await fetch_native_read_plan_page(std::move(*sent));
    if (!page) co_return std::unexpected(std::move(page.error()));

    ReadPlanIdentity seen{page->content_id, page->logical_len, page->hash_algorithm};
    if (!identity)
      identity = std::move(seen);
    else if (*identity != seen)
      co_return std::unexpected(
          native_read_error("read-plan identity changed between immutable pages"));

    // Inline bytes have to be the whole plan. A page that passes has no next offset, so it also
    // ends the loop.
    if (page->inline_base64) {
      if (after_offset != 0 || page->next_offset || !page->parts.empty() || inline_content)
        co_return std::unexpected(
            native_read_error("inline read-plan mixed inline bytes with parts or pagination"));
      auto decoded = codec::base64_decode(*page->inline_base64);
      if (!decoded)
        co_return std::unexpected(
            native_read_error("invalid inline filesystem content: " + decoded.error().message()));
      if (auto ok = check_read_plan_entry(*decoded, page->logical_len, page->content_id,
                                          page->hash_algorithm);
          !ok)
        co_return std::unexpected(ok.error());
      inline_content = std::move(*decoded);
    }

    // An empty part would not move the offset, and a wrapped sum would make the cursor test below
    // meaningless.
    std::uint64_t page_sum = 0;
    for (const auto& p : page->parts) {
      if (p.logical_len == 0 || p.stored_len == 0 ||
          __builtin_add_overflow(page_sum, p.logical_len, &page_sum))
        co_return std::unexpected(
            native_read_error("read-plan contains an empty or overflowing part"));
    }
    std::uint64_t page_end = 0;
    if (__builtin_add_overflow(after_offset, page_sum, &page_end))
      co_return std::unexpected(native_read_error("read-plan logical offset overflowed"));
    // Tested before the page is added: with a limit of 10 and 8 parts held, a page of 2 passes and
    // a page of 3 is refused.
    if (parts.size() + page->parts.size() > max_parts)
      co_return std::unexpected(native_read_error(
          "read-plan exceeds the " + std::to_string(max_parts) + " part SDK safety limit"));
    parts.insert(parts.end(), std::make_move_iterator(page->parts.begin()),
                 std::make_move_iterator(page->parts.end()));

    // The cursor counts logical bytes: from offset 0, parts of 4 and 6 bytes demand a next offset
    // of 10. A page without parts cannot announce another, as its end equals after_offset.
    if (!page->next_offset) break;
    // A cursor that does not move would page for ever.
    if (*page->next_offset != page_end || *page->next_offset <= after_offset)
      co_return std::unexpected(
          native_read_error("read-plan pagination cursor did not match its described bytes"));
    after_offset = *page->next_offset;
  }

  if (!identity->content_id) co_return std::unexpected(native_read_error("content ID is missing"));
  if (!identity->hash_algorithm)
    co_return std::unexpected(native_read_error("hash algorithm is missing"));
  const std::uint64_t total = identity->logical_len;

  std::uint64_t start = 0, end = total;
  // A 100-byte file read from 90 for 50 bytes gives stop 140, cut to end 100. A start at or past
  // the end, which for an empty file is any start, yields the identity alone. A sum that overflows
  // is capped before the cut.
  if (range) {
    if (range->start >= total) co_return identity_only(*identity);
    std::uint64_t stop = 0;
    if (__builtin_add_overflow(range->start, range->length, &stop))
      stop = std::numeric_limits<std::uint64_t>::max();
    start = range->start;
    end = std::min(total, stop);
  }

  if (inline_content)
    co_return NativeReadContent{std::move(*trace_id),
                                inline_content->substr(static_cast<std::size_t>(start),
                                                       static_cast<std::size_t>(end - start)),
                                *identity->content_id, total};

  std::vector<SelectedPart> selected;
  std::uint64_t position = 0;
  // With parts of 40, 40 and 20 bytes and a range of 50 to 90, the second and third are kept,
  // starting at 40 and 80. The loop runs on past end because position must reach the full length
  // for the test that follows.
  for (auto& p : parts) {
    const std::uint64_t part_end = position + p.logical_len;  // bounded by the page checks
    if (position < end && part_end > start) selected.push_back(SelectedPart{std::move(p), position});
    position = part_end;
  }
  if (position != total)
    co_return std::unexpected(native_read_error("read-plan parts do not cover the complete file"));
  // Decided before any fetch, since one missing URL rules out a complete direct read. Parts
  // outside the range may lack one.
  for (const auto& s : selected)
    if (!s.part.url) co_return identity_only(*identity);

  // Parts land in place in one buffer of the read's size as they arrive, in
  // whatever order; the result string takes its pages at the end.
  const std::uint64_t size = end - start;
  std::unique_ptr<char[]> buffer;
  std::string output;
  // Both allocations come before the first fetch, so a size that cannot be held fails early and
  // the final resize stays within reserved capacity.
  try {
    if (size > output.max_size()) throw std::length_error("read too large");
    buffer.reset(new char[static_cast<std::size_t>(size)]);
    output.reserve(static_cast<std::size_t>(size));
  } catch (const std::exception&) {
    co_return std::unexpected(native_read_error("filesystem read is too large to materialize"));
  }

  // A whole-file read is hashed in plan order, part by part as the parts
  // before it have arrived.
  const bool whole_file = start == 0 && size == total;
  NativeContentCheck whole(whole_file ? *identity->hash_algorithm : std::string_view());
  // Gives the first needed byte within a part and the count. For the range 50 to 90 and parts
  // starting at 40 and 80 that is {10, 30} and {0, 10}, which land at buffer offsets 0 and 30.
  auto span_of = [&](const SelectedPart& s) {
    const std::uint64_t from = start > s.logical_start ? start - s.logical_start : 0;
    const std::uint64_t to = std::min(end, s.logical_start + s.part.logical_len) - s.logical_start;
    return std::pair{from, to - from};  // bounded by the range: fits in size_t
  };

  // At most eight part fetches in flight; a finished one makes room at once.
  // A part that is unavailable or fails decides the read once every part
  // before it has landed; nothing after it is started.
  enum class Verdict { Pending, Landed, Unavailable, Failed };
  InFlight<FetchedPart> fetches(kPartFetchesInFlight);
  std::vector<Verdict> verdicts(selected.size(), Verdict::Pending);
  std::optional<ClientError> failure;  // of the earliest failed part
  std::size_t failure_index = selected.size();
  std::size_t stop_at = selected.size();  // the earliest part that did not land
  // next_hash is the first part not yet settled, and those before it have landed. It stays below
  // stop_at between rounds, so there is a fetch to wait for whenever the loop runs.
  std::size_t next_start = 0, next_hash = 0;
  while (next_hash < selected.size()) {
    while (next_start < stop_at && !fetches.full()) {
      fetches.start(fetch_indexed(client.http, selected[next_start].part, next_start));
      ++next_start;
    }
    auto done = co_await fetches.next();
    if (!done) co_return std::unexpected(std::move(done.error()));
    const std::size_t index = done->index;
    if (!done->bytes || !*done->bytes) {
      verdicts[index] = done->bytes ? Verdict::Unavailable : Verdict::Failed;
      // Keeps the error of the lowest index: if part 3 fails and then part 1, part 1's error
      // replaces it. If part 1 is unavailable instead, the identity is returned and part 3's error
      // is dropped.
      if (!done->bytes && index < failure_index) {
        failure = std::move(done->bytes.error());
        failure_index = index;
      }
      stop_at = std::min(stop_at, index);
    } else {
      const SelectedPart& s = selected[index];
      const auto [from, n] = span_of(s);
      // The part is dropped next: its pages move into place where the kernel
      // allows it, so a large read is neither copied again nor faulted in.
      std::string& bytes = **done->bytes;
      http::move_bytes(buffer.get() + (s.logical_start + from - start), bytes.data() + from,
                       static_cast<std::size_t>(n));
      done->bytes->reset();
      verdicts[index] = Verdict::Landed;
    }
    // Settles as many parts in a row as it can: when part 0 lands after 1 and 2, this pass handles
    // all three.
    for (; next_hash < selected.size() && verdicts[next_hash] != Verdict::Pending; ++next_hash) {
      if (verdicts[next_hash] == Verdict::Unavailable) co_return identity_only(*identity);
      if (verdicts[next_hash] == Verdict::Failed) co_return std::unexpected(std::move(*failure));
      if (!whole_file) continue;
      const auto [f, k] = span_of(selected[next_hash]);
      // Reads from the buffer, since the part's own string has been reset by now.
      whole.update(std::string_view(buffer.get() + (selected[next_hash].logical_start + f - start),
                                    static_cast<std::size_t>(k)));
    }
  }

  // No whole-file content is returned before this passes. An empty file gets here without parts
  // and is checked over zero bytes.
  if (whole_file)
    if (auto ok = whole.finish(size, total, *identity->content_id); !ok)
      co_return std::unexpected(ok.error());
  // Fills the string without zeroing it first. The pages may leave buffer here, so nothing reads
  // from it afterwards.
  output.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* p, std::size_t m) {
    http::move_bytes(p, buffer.get(), m);
    return m;
  });
  buffer.reset();
  co_return NativeReadContent{std::move(*trace_id), std::move(output), *identity->content_id, total};
}

}  // namespace cloud::sdk
