/*
 * Each event reaches add() through the installed receiver, becomes one line of text and joins a
 * process-wide list that grows until clear(), so a test clears, acts, then reads lines().
 */
#pragma once
// Catches the agent's log events in the test process as "LEVEL message
// {field=value ...}" lines; the receiver is installed once per process.

#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "runtime/agent_log.h"

namespace cloud::test_support {

class AgentLogCapture {
 public:
  static AgentLogCapture& get() {
    // Never deleted, so the pointer held by the receiver stays valid even during static
    // destruction.
    static AgentLogCapture* c = [] {
      auto* self = new AgentLogCapture();
      agent::install_log_receiver([self](const agent::LogEvent& e) { self->add(e); });
      return self;
    }();
    return *c;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Returns a copy, which the caller can walk while other threads still log.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void add(const agent::LogEvent& e) {
    // Indexed by the level's numeric value, so the order must match the enum: 3 gives WARN.
    static constexpr const char* kLevels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    std::string line = std::string(kLevels[static_cast<int>(e.level)]) + " " + std::string(e.message);
    for (const auto& f : e.fields) {
      line += " " + std::string(f.name) + "=";
      std::visit(
          [&](const auto& v) {
            // Text goes in unquoted; any other alternative must be a type std::to_string accepts.
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::string_view>)
              line += std::string(v);
            else
              line += std::to_string(v);
          },
          f.value);
    }
    // Locked only after formatting, so the mutex guards just the append.
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace cloud::test_support
