#pragma once
// Mapping of platform errors to the (kind, status, message) arguments of the
// module's exceptions. No Python header: mapping runs on runtime threads too.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace cloud::py {

// The arguments of every exception a client method raises.
struct ClientErrorArgs {
  std::string kind;  // "remote_api", "sdk_usage", "connection", "internal"
  std::optional<std::uint16_t> status;
  std::string message;

  friend bool operator==(const ClientErrorArgs&, const ClientErrorArgs&) = default;
};

// Which exception type an error is raised as: the client's own for `Api`,
// `Sandbox` and `DocumentAi`; for `Agent`, the function agent's, the
// interpreter's RuntimeError with the message alone.
enum class ExcType : std::uint8_t { Api, Sandbox, DocumentAi, Agent };

// An exception described without touching Python; built into an exception
// object only when raised, with the GIL held.
struct LazyError {
  ExcType type;
  ClientErrorArgs args;
};

inline ClientErrorArgs usage_error(std::string message) {
  return {"sdk_usage", std::nullopt, std::move(message)};
}

// The types differ only in the substitute status of transport failures:
// every type but `Api` gets 504 for a time-out and 503 for a failed connect,
// the platform API client none.
//
// E is the platform error type: variant(), message(), server_status(),
// http_error(), is_timeout(), is_connect() and full_text(). Unauthorized,
// Forbidden and Server carry their message alone; everything else carries the
// full text (display and causes).
template <class E>
ClientErrorArgs map_client_error(ExcType type, const E& e) {
  using V = decltype(e.variant());
  const V v = e.variant();
  auto own_message = [&] {
    const std::string* m = e.message();
    return m != nullptr ? *m : std::string();
  };
  if (v == V::Unauthorized) return {"sdk_usage", 401, own_message()};
  if (v == V::Forbidden) return {"sdk_usage", 403, own_message()};
  if (v == V::Server) return {"remote_api", e.server_status(), own_message()};
  if (e.http_error() != nullptr && (v == V::Http || v == V::Middleware)) {
    const bool timeout = e.is_timeout();
    const bool connect = e.is_connect();
    if (timeout || connect) {
      std::optional<std::uint16_t> status;
      if (type != ExcType::Api) status = timeout ? 504 : 503;
      return {"connection", status, e.full_text()};
    }
  }
  return {"internal", std::nullopt, e.full_text()};
}

template <class E>
LazyError lazy_client_error(ExcType type, const E& e) {
  return LazyError{type, map_client_error(type, e)};
}

// A failure that is only its text (the function agent's): the message alone.
inline LazyError lazy_client_error(ExcType type, std::string message) {
  return LazyError{type, {"", std::nullopt, std::move(message)}};
}

}  // namespace cloud::py
