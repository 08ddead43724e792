// The agent's structured log: events with a level, a target, a message and
// named fields, kept from INFO up and written as one JSON line each on
// standard error once init_agent_logging has run.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace cloud::agent {

enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view kRuntimeTarget = "quillmarsh_function_agent_core::runtime";

// A field's value: text (or a displayed value), a number or a boolean.
using LogValue = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;
struct LogField {
  std::string_view name;
  LogValue value;
};

struct LogEvent {
  LogLevel level;
  std::string_view target;
  std::string_view message;
  std::initializer_list<LogField> fields;
};

// What receives every event of the process. The first one installed stays.
using LogReceiver = std::function<void(const LogEvent&)>;
bool install_log_receiver(LogReceiver receiver);

// Once per process: the filter "info" and the JSON line writer as the
// process's receiver, unless one is installed already. Later calls return
// at once; concurrent first calls wait for the one that runs.
void init_agent_logging();

void log_event(const LogEvent& event);

// {"timestamp":…,"level":…,"message":…,<fields>,"target":…}, no line feed.
std::string format_log_line(const LogEvent& event, std::int64_t unix_nanos);

}  // namespace cloud::agent
