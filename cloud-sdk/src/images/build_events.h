#pragma once
// Progress events of image builds and imports, and the one sink of a build
// that every producer hands them to. Producers never see Python: the module
// layer supplies a receiver that turns events into calls of the caller's
// callable.

#include <cstdint>
#include <memory>
#include <string>

namespace cloud::sdk {

struct BuildEvent {
  enum class Kind : std::uint8_t { Status, BuildLog, Warning };
  Kind kind = Kind::Status;
  std::string stream;  // BuildLog only
  std::string message;

  static BuildEvent status(std::string message) {
    return {Kind::Status, {}, std::move(message)};
  }
  static BuildEvent build_log(std::string stream, std::string message) {
    return {Kind::BuildLog, std::move(stream), std::move(message)};
  }
  static BuildEvent warning(std::string message) {
    return {Kind::Warning, {}, std::move(message)};
  }
  bool operator==(const BuildEvent&) const = default;
};

// Whoever receives the events of one build. `deliver` must not fail; a slow
// receiver slows the build, which is intended (events keep step order).
class BuildEventReceiver {
 public:
  virtual ~BuildEventReceiver() = default;
  virtual void deliver(BuildEvent event) = 0;
};

// Null when the caller gave no callable: events are then dropped.
using BuildProgressSink = std::shared_ptr<BuildEventReceiver>;

inline void emit_build_event(const BuildProgressSink& sink, BuildEvent event) {
  if (sink) sink->deliver(std::move(event));
}

}  // namespace cloud::sdk
