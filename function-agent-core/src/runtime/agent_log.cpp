/*
 * Passes log events to one process-wide receiver and provides a default one that writes JSON lines
 * to standard error. The registry holds the receiver, its lock and the flag that turns on level
 * filtering. Installing takes the lock exclusively, while logging takes it shared. Events logged
 * before a receiver is installed are dropped.
 */
#include "runtime/agent_log.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "foundation/codec/rfc3339.h"
#include "foundation/json/writer.h"
#include "foundation/runtime/output_line.h"

namespace cloud::agent {
namespace {

// Indexed by the numeric value of LogLevel, so both must keep the same order.
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
// The fixed directive "info": INFO, WARN and ERROR pass for every target.
constexpr LogLevel kFilter = LogLevel::Info;

struct Registry {
  std::shared_mutex mutex;
  LogReceiver receiver;
  bool filtered = false;  // the agent's own writer keeps INFO and up only
};
Registry& registry() {
  static Registry r;
  return r;
}

std::int64_t now_unix_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void write_json_line(const LogEvent& event) {
  std::string line = format_log_line(event, now_unix_nanos());
  line += '\n';
  // A line that cannot be written is dropped without a report.
  (void)rt::write_line(2, line, "stderr");
}

}  // namespace

std::string format_log_line(const LogEvent& event, std::int64_t unix_nanos) {
  std::int64_t seconds = unix_nanos / 1'000'000'000;
  std::int64_t nanos = unix_nanos % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives 0 s and -1 ns,
  // which becomes -1 s and 999999999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("timestamp");
  w.string(codec::format_rfc3339({seconds, static_cast<std::uint32_t>(nanos)}, {6, false, codec::Rfc3339Offset::Z}));
  w.key("level");
  w.string(kLevelNames[static_cast<std::size_t>(event.level)]);
  w.key("message");
  w.string(event.message);
  for (const auto& f : event.fields) {
    w.key(f.name);
    std::visit(
        [&](const auto& v) {
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string_view>)
            w.string(v);
          else if constexpr (std::is_same_v<V, bool>)
            w.boolean(v);
          else if constexpr (std::is_same_v<V, std::int64_t>)
            w.i64(v);
          else if constexpr (std::is_same_v<V, std::uint64_t>)
            w.u64(v);
          else
            w.f64(v);
        },
        f.value);
  }
  w.key("target");
  w.string(event.target);
  w.end_object();
  return out;
}

bool install_log_receiver(LogReceiver receiver) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  if (r.receiver) return false;
  r.receiver = std::move(receiver);
  return true;
}

void init_agent_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    // A receiver installed before us (by the host) keeps the events.
    if (r.receiver) return;
    r.receiver = write_json_line;
    // The flag stays false for a host's receiver, which therefore gets TRACE and DEBUG events too.
    r.filtered = true;
  });
}

void log_event(const LogEvent& event) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  if (!r.receiver) return;
  if (r.filtered && event.level < kFilter) return;
  // Runs under the shared lock, so several threads can be in the receiver at once, and it must not
  // install a receiver itself. The event holds views of the caller's data, which a receiver must
  // copy to keep.
  r.receiver(event);
}

}  // namespace cloud::agent
