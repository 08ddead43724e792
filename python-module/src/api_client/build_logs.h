#pragma once
// Build log streams of the build service: collected as JSON texts, or printed
// to descriptor 2 as they arrive, each piece one write under the module's
// output lock (the retry notice's), so that lines of other threads never cut
// into a piece. The output bypasses sys.stderr. No Python header: printing
// happens with the interpreter lock released.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client_error.h"
#include "foundation/json/value.h"
#include "foundation/runtime/runtime.h"
#include "core/http_transport.h"

namespace cloud::py {

// What the prefixed printer puts before every line.
struct BuildLogPrefix {
  std::string prefix;                     // as the caller gave it
  std::optional<std::string> color_code;  // an SGR sequence such as ESC "[31m"
};

// The SGR sequence of one of the fourteen colour names (exact,
// case-sensitive); none for any other text.
std::optional<std::string> build_log_color_code(std::string_view name);

// Writes `text` line by line, each line after the prefix text; a final line
// feed is added when `ensure_line_feed` asks for one and the text lacks it.
// Write failures are ignored.
void write_prefixed_stderr_lines(std::string_view text, const BuildLogPrefix* prefix,
                                 bool ensure_line_feed);
// Prints one event of the stream; events that are not objects print nothing.
void print_build_log_event(const json::Value& event, const BuildLogPrefix* prefix);

// One attempt over the stream at `path`: every event as compact JSON with
// its object keys sorted.
rt::awaitable<sdk::Result<std::vector<std::string>>> stream_build_logs_json(
    sdk::HttpTransport transport, std::string path);
// One attempt that prints each event before the next is read.
rt::awaitable<sdk::Result<void>> stream_build_logs_to_stderr(sdk::HttpTransport transport,
                                                             std::string path,
                                                             std::optional<BuildLogPrefix> prefix);

}  // namespace cloud::py
