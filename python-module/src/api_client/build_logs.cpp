/*
 * Reads a build's log stream and either collects its events as JSON texts or prints them to
 * descriptor 2 as they arrive. Both stream functions open the request, pull events until the
 * stream ends, sort the keys of each one and stop at the first error. The printing one hands the
 * event on to be turned into text by build status and stream name, and that text is then cut into
 * lines, with an optional coloured prefix before each. Nothing here keeps state between calls.
 */
#include "api_client/build_logs.h"

#include <array>
#include <utility>

#include "foundation/runtime/output_line.h"
#include "core/client.h"
#include "foundation/json/writer.h"

namespace cloud::py {
namespace {

// Written right after the prefix's colon, so the colour covers the prefix and the log text keeps
// the terminal's default look.
constexpr std::string_view kReset = "\x1b[0m";

// Codes 31 to 37 are the normal colours and 91 to 97 their bright forms. The size is spelled out,
// so change it together with the rows: with too few rows the rest would be empty pairs, and an
// empty colour name would match one of them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kColors{{
    {"red", "\x1b[31m"},
    {"green", "\x1b[32m"},
    {"yellow", "\x1b[33m"},
    {"blue", "\x1b[34m"},
    {"magenta", "\x1b[35m"},
    {"cyan", "\x1b[36m"},
    {"white", "\x1b[37m"},
    {"bright_red", "\x1b[91m"},
    {"bright_green", "\x1b[92m"},
    {"bright_yellow", "\x1b[93m"},
    {"bright_blue", "\x1b[94m"},
    {"bright_magenta", "\x1b[95m"},
    {"bright_cyan", "\x1b[96m"},
    {"bright_white", "\x1b[97m"},
}};

// The text put before a line. No prefix gives an empty string, "web" without a colour gives "web:
// ", and "web" in red gives ESC[31m, "web:", ESC[0m and a space.
std::string line_prefix(const BuildLogPrefix* prefix) {
  if (prefix == nullptr) return {};
  if (!prefix->color_code) return prefix->prefix + ": ";
  std::string out = *prefix->color_code;
  out += prefix->prefix;
  out += ':';
  out += kReset;
  out += ' ';
  return out;
}

// The member's text when it is a string; empty otherwise.
std::string_view string_member(const json::Value& event, std::string_view key) {
  // The returned view points into the event, so it must not outlive it. A missing member, a
  // non-string and an empty string look the same to the caller.
  const json::Value* v = event.find(key);
  return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

// True only for a string member with exactly this text; a missing member or another JSON type
// compares as false and raises no error.
bool member_is(const json::Value& event, std::string_view key, std::string_view text) {
  const json::Value* v = event.find(key);
  return v != nullptr && v->is_string() && v->as_string() == text;
}

}  // namespace

std::optional<std::string> build_log_color_code(std::string_view name) {
  // A linear scan is enough for fourteen entries. The code is copied into a string so the result
  // can be stored in a BuildLogPrefix.
  for (const auto& [color, code] : kColors)
    if (color == name) return std::string(code);
  return std::nullopt;
}

void write_prefixed_stderr_lines(std::string_view text, const BuildLogPrefix* prefix,
                                 bool ensure_line_feed) {
  // Built once per call, since the same prefix goes before each line of the text.
  const std::string head = line_prefix(prefix);
  // Decided on the whole text, before it is split. An empty text doesn't end with a line feed
  // either, so it gets one when asked for.
  const bool add_line_feed = ensure_line_feed && !text.ends_with('\n');
  std::string piece;
  std::size_t start = 0;
  // The body runs at least once, so an empty message still writes its prefix. With prefix "p" and
  // a line feed requested, "a\nb" becomes two writes, "p: a\n" and "p: b\n". Text that ends in a
  // line feed stops right after it, without an extra prefixed empty line.
  do {
    const std::size_t lf = text.find('\n', start);
    // `end` lies just past the line feed, which keeps it in the piece. For "a\nbc" the pieces are
    // [0, 2) and [2, 4); the second has no line feed and runs to the end of the text.
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    piece.assign(head);
    piece.append(text.substr(start, end - start));
    start = end;
    // The added line feed ends the last piece's own write, so that the line
    // stays whole among other threads' output.
    if (start >= text.size() && add_line_feed) piece += '\n';
    (void)rt::write_line(2, piece, "stderr");
  } while (start < text.size());
}

void print_build_log_event(const json::Value& event, const BuildLogPrefix* prefix) {
  if (!event.is_object()) return;
  // A pending status is tested before the message and stream are looked at, so such an event
  // prints the fixed waiting text whatever else it carries.
  if (member_is(event, "build_status", "pending")) {
    write_prefixed_stderr_lines("Build waiting in queue...", prefix, true);
    return;
  }
  const std::string_view message = string_member(event, "message");
  // Info events carry their timestamp in front: "T" and "done" print as "T: done". Without a
  // usable timestamp the message stands alone, so no stray ": " appears.
  if (member_is(event, "stream", "info")) {
    const std::string_view timestamp = string_member(event, "timestamp");
    if (timestamp.empty()) {
      write_prefixed_stderr_lines(message, prefix, true);
    } else {
      std::string line(timestamp);
      line += ": ";
      line += message;
      write_prefixed_stderr_lines(line, prefix, true);
    }
  } else if (member_is(event, "stream", "stdout")) {
    // Standard output is passed through without an added line feed, so a chunk that stops in
    // mid-line is not broken there. The stderr and info branches do end their text with one.
    write_prefixed_stderr_lines(message, prefix, false);
  } else if (member_is(event, "stream", "stderr")) {
    write_prefixed_stderr_lines(message, prefix, true);
  } else if (!message.empty()) {
    // Events with another stream name, or with none, print only when they have a message;
    // otherwise they would produce an empty line.
    write_prefixed_stderr_lines(message, prefix, true);
  }
}

// Transport and path are taken by value because a coroutine can suspend, and a reference parameter
// could outlive the caller's object.
rt::awaitable<sdk::Result<std::vector<std::string>>> stream_build_logs_json(
    sdk::HttpTransport transport, std::string path) {
  auto opened = co_await sdk::build_api_request(std::move(transport), std::move(path));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::vector<std::string> texts;
  // An empty `item` means the end of the stream. A present one is itself a Result, so it is
  // checked once more before the JSON value is reached through the second dereference. An error in
  // mid-stream drops the texts gathered so far.
  while (auto item = co_await opened->events.next_json()) {
    if (!*item) co_return std::unexpected(std::move(item->error()));
    // Sorting before serialising makes the text independent of the order in which the service sent
    // the keys.
    json::sort_objects(**item);
    texts.push_back(json::to_string(**item));
  }
  co_return texts;
}

rt::awaitable<sdk::Result<void>> stream_build_logs_to_stderr(sdk::HttpTransport transport,
                                                             std::string path,
                                                             std::optional<BuildLogPrefix> prefix) {
  auto opened = co_await sdk::build_api_request(std::move(transport), std::move(path));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Points into this coroutine's own parameter, which lives in its frame until it finishes, so the
  // pointer stays valid across each suspension of the loop.
  const BuildLogPrefix* line_prefix = prefix ? &*prefix : nullptr;
  while (auto item = co_await opened->events.next_json()) {
    // Events printed before a stream error stay printed, unlike the collected texts, which are
    // lost with the error.
    if (!*item) co_return std::unexpected(std::move(item->error()));
    // Of a repeated key the last value counts, as in the collected texts.
    json::sort_objects(**item);
    print_build_log_event(**item, line_prefix);
  }
  co_return sdk::Result<void>();
}

}  // namespace cloud::py
